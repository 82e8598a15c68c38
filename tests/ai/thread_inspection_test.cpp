// The tab walk and thread inspection over real HTTP against this build's control server, with the
// editor scripted: the workbench's tab list and its answer to each tab's click on the frame bus
// and the census come from the case, the chat web view answers on a scripted page-debugging
// endpoint, and what the routes asked of the editor is recorded. A sid is resolved over the
// scripted census as the engine resolves it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/pages/chat_contexts.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/scripts.h"
#include "ai/tabs/thread_inspection.h"
#include "core/ai/thread_cache.h"
#include "base/slot.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "support/scripted_frame_bus.h"
#include "support/test_clock.h"
#include "tab_clicks.h"
#include "support/fresh_stores.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the scripted editor answers, and what it was asked.
struct Editor {
  std::optional<std::string> tab_list;        // the walk's tab-list answer; none: no frame answered
  std::vector<json> censuses{json::object()};  // one per census taken; the last repeats
  std::map<std::string, json> focus;           // by tid; missing tids answer {"ok": false}
  std::vector<json> contexts;                  // every frame's answers
  bool devtools_exists = true;

  // Held by the scripted answers around the census count, the recorded clicks with their walk
  // positions, and the web view's answer and scripts, since the control server's routes run these
  // while the case reads them.
  std::mutex mutex;
  std::size_t census_count = 0;
  std::vector<std::pair<std::string, std::string>> focused;  // (tid, label)
  std::vector<std::optional<std::string>> walk_while_focusing;
  std::vector<std::string> context_scripts;
  int devtools_opened = 0;
  // The chat web view "wv-1"'s own frame (context 3): what it answers a script sent to it alone
  // (none: the empty text), and the scripts it was sent.
  std::optional<std::string> webview_answer;
  std::vector<std::string> webview_scripts;
};

// The scripted answers are plain functions handed over as pointers, so they can carry no state of
// their own and reach the running case through this. It is set in SetUp and null again after
// TearDown, so no scripted answer may run outside a test.
Editor* editor = nullptr;

boost::asio::awaitable<json> scripted_census(CensusContext, CensusLimits) {
  std::lock_guard lock(editor->mutex);
  // The index stops at the last census: with two scripted, calls one, two and three read 0, 1 and
  // 1. The list must never be empty, because size() - 1 would then wrap to a huge index and the
  // read would leave the vector.
  const std::size_t at = std::min(editor->census_count++, editor->censuses.size() - 1);
  co_return editor->censuses[at];
}
// The workbench lists its tabs for the walk and clicks each tab forward; a script sent to the
// chat web view's frame alone is answered there; every other script goes to all of the editor's
// frames.
std::vector<webview::FrameEval> scripted_frames(const std::string& script, const std::vector<std::int64_t>& ids) {
  // The checks run from the most specific script to the least: frames named by id first, then the
  // tab list, a tab click and the iframe query. Whatever is left counts as a page script for every
  // frame and is recorded as such, so a new kind of workbench script needs its own branch above
  // the last two lines.
  const auto workbench = [](std::string value) {
    return testing::ClaudeEditorFrames::at_code_server().workbench(std::move(value));
  };
  // Ids are given when a script is meant for particular frames. The one frame expected is 3, the
  // same number webview_answers() records as the route of "wv-1"; the two must change together.
  if (!ids.empty()) {
    std::lock_guard lock(editor->mutex);
    EXPECT_EQ(ids, std::vector<std::int64_t>{3});
    editor->webview_scripts.push_back(script);
    // The one answer is built like any chat view frame's and then given context 3, so that it
    // carries the id that was asked for.
    webview::FrameEval own = testing::chat_view_answers({json(editor->webview_answer.value_or(""))}).front();
    own.ctx = 3;
    return {own};
  }
  if (script == walk_tabs_script()) {
    // No answering frame at all is different from an empty tab list: the walk reports "workbench
    // not rendered" for the first and an empty walk for the second.
    if (!editor->tab_list) return {};
    return {workbench(*editor->tab_list)};
  }
  if (const auto click = testing::tab_click_of(script)) {
    std::lock_guard lock(editor->mutex);
    editor->focused.emplace_back(click->tid(), click->want);
    // The walk's position is read at the very moment of the click, which lets the case check that
    // it already names the tab being brought forward. An inspect's click passes through here too.
    editor->walk_while_focusing.push_back(ai_threads_walk());
    const auto found = editor->focus.find(click->tid());
    // A tid the case did not script fails its click, so a tab counts as focused only where the
    // case says so.
    return {workbench((found == editor->focus.end() ? json{{"ok", false}} : found->second).dump())};
  }
  // Answered by no frame and left out of context_scripts, so the counts the cases make there cover
  // the highlight scripts alone.
  if (script == workbench_iframes_script()) return {};
  editor->context_scripts.push_back(script);
  return testing::chat_view_answers(editor->contexts);
}
boost::asio::awaitable<bool> scripted_devtools() {
  // The attempt is counted before the answer is given, so it shows up whether or not the developer
  // tools exist.
  ++editor->devtools_opened;
  co_return editor->devtools_exists;
}

// A census of these groups of rows.
json census_of(std::vector<json> groups) {
  // Seeding groups as an array keeps it an empty list when no groups are passed; left unset, it
  // would be missing from the record.
  json record{{"ok", true}, {"groups", json::array()}};
  for (json& rows : groups) record["groups"].push_back({{"threads", std::move(rows)}});
  return record;
}
json row(const std::string& tid, json dom = nullptr) {
  json r{{"tid", tid}, {"type", "claude"}};
  // Without a dom the member is left out altogether, which is not the same as a dom of the wrong
  // type, such as the string "x" in one of the refusals.
  if (!dom.is_null()) r["dom"] = std::move(dom);
  return r;
}
// A complete identity: web view, composer, submit button and tab. Group 1 and index 2 agree with
// the tid g1t2 that most cases give it, and they reappear as the last two arguments of the
// expected highlight script. The composer's selector carries an :nth-match suffix on purpose, to
// show that the answer keeps it.
json chat_dom() {
  return {{"webview_id", "wv-1"},
          {"composer", "textarea.composer:nth-match-2"},
          {"submit", "button.send"},
          {"tab", ".tab[data-resource-name=\"x\"]"},
          {"tab_group", 1},
          {"tab_index", 2},
          {"webview_frame", "iframe[src*=\"wv-1\"]"}};
}

// The walk's answer is compared whole, so this text must equal the route's own note character for
// character.
constexpr const char* kWalkNote =
    "Each tab was foregrounded ~1s in group order. mismatches = AI tabs with NO tree item (census bug, also td_log'd "
    "as WALK MISMATCH). GET /ai-threads/walk-report returns this latest report.";

// Each test gets its own scripted editor, clock, web view routes and inspection, driven through
// the harness by real requests. The thread cache belongs to the process and outlives a test, so it
// is emptied on both sides of each one.
class ThreadInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any request can be sent, since every scripted answer dereferences this pointer
    // without a check.
    editor = &editor_;
    install_thread_inspection_routes(inspection_);
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    td::test::fresh_thread_cache();
    editor = nullptr;
  }
  json post(std::string_view path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    // Refusals come back as 200 too, with "ok": false in the body, so a case judges the outcome by
    // the JSON and not by the status.
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  // Sends no body at all, which differs from the empty string that one inspect case posts.
  json walk() { return post("/ai-threads/walk", std::nullopt); }
  // The chat web view "wv-1" answers every page script sent to its own frame, the one its
  // recorded route names, with this text (none: the empty text).
  void webview_answers(std::optional<std::string> text) {
    // Earlier scripts are cleared with the new answer, so a case that calls this first counts just
    // its own.
    std::lock_guard lock(editor_.mutex);
    editor_.webview_answer = std::move(text);
    editor_.webview_scripts.clear();
    ctx_routes_.record("wv-1", {"framebus", 3});
  }
  // The page scripts the chat web view's own frame was given.
  std::vector<std::string> webview_scripts() {
    std::lock_guard lock(editor_.mutex);
    return editor_.webview_scripts;
  }
  json inspect(const json& body) { return post("/ai-threads/inspect", body.dump()); }

  Editor editor_;
  // No extension reveals a tab: the focus clicks it in the workbench.
  testing::FramesOnlyEditor no_reveal_;
  test::ScriptedFrameBus frames_{&scripted_frames};
  // Its pauses pass at once; a fresh one per test has no walk report.
  td::test::TestClock clock_;
  CtxRoutes ctx_routes_;
  // Members are built in the order they are declared, and this one takes the clock, the scripted
  // bus and the web view routes, so those have to stay above it. They are also destroyed after it.
  ThreadInspection inspection_{{.open_devtools = &scripted_devtools,
                                .clock = clock_, .cache = td::ai::process_thread_cache(),
                                .frames = test::ScriptedFrameBus::bus(),
                                .extension = process_extension_client(),
                                .census = CensusRun{.run = &scripted_census},
                                .ctx_routes = ctx_routes_,
                                .aliases = td::ai::process_sid_aliases()}};
  test::DispatchHarness harness_;
};

TEST_F(ThreadInspectionTest, WalkReportBeforeAnyWalkSaysSo) {
  // Compared as raw text and not as parsed JSON, so the order of the keys and the absence of
  // spaces are part of the check.
  EXPECT_EQ(harness_.get("/ai-threads/walk-report").body, R"({"note":"no walk has run yet this session","ok":true})");
}

// One table row per editor state, all run on the same fixture. A tid is made of the group's and
// the tab's positions, so the first tab of the second group is g1t0. The first row works out as
// three tabs, three focused, and one mismatch: Codex is an AI tab and g1t0 is not in the census.
TEST_F(ThreadInspectionTest, WalkComparesEveryTabWithTheCensusTakenFirst) {
  struct Case {
    const char* name;
    // Kept as text and not as json, so that a row can hand over a truncated answer.
    std::string tab_list;
    json census;
    std::map<std::string, json> focus;
    json walked;  // [tid, label, ai, in_tree, focused] per tab
    json mismatches;
    // Success takes at least one focused tab and no mismatch, not every tab focused. In the second
    // row g1t1 answers the string "true", which is not a focus, so one of two tabs is visited and
    // the walk still succeeds.
    bool ok;
  };
  const json all_ok{{"ok", true}};
  const std::vector<Case> cases{
      {"an AI tab the census lacks is a mismatch; a settings tab never is",
       R"({"ok":true,"groups":[[{"label":"Claude Code","ai":true},{"label":"Settings","ai":false}],
           [{"label":"Codex","ai":true}]]})",
       census_of({{row("g0t0")}, {}}),
       {{"g0t0", all_ok}, {"g0t1", all_ok}, {"g1t0", all_ok}},
       {{"g0t0", "Claude Code", true, true, true}, {"g0t1", "Settings", false, false, true},
        {"g1t0", "Codex", true, false, true}},
       {{{"tid", "g1t0"}, {"label", "Codex"}}},
       false},
      {"a group that is no array is skipped but counted; odd members read as missing",
       R"({"ok":true,"groups":[{"tabs":1},[{"label":7,"ai":"yes"},{"label":"Kimi","ai":true}]]})",
       census_of({{row("g1t1"), {{"tid", 5}}}}),
       {{"g1t0", all_ok}, {"g1t1", {{"ok", "true"}}}},
       {{"g1t0", "", false, false, true}, {"g1t1", "Kimi", true, true, false}},
       json::array(),
       true},
      {"nothing focused is no success even without mismatches",
       R"({"ok":true,"groups":[[{"label":"Claude Code","ai":true}]]})",
       census_of({{row("g0t0")}}),
       {},
       {{"g0t0", "Claude Code", true, true, false}},
       json::array(),
       false},
      {"an editor without tabs", R"({"ok":true,"groups":[[]]})", census_of({}), {}, json::array(), json::array(),
       false},
      {"an answer that is no JSON is an empty walk", R"({"ok":true,"groups":)", census_of({}), {}, json::array(),
       json::array(), false},
      {"a refused census leaves every tab out of the tree",
       R"({"ok":true,"groups":[[{"label":"Claude Code","ai":true}]]})",
       {{"ok", false}, {"error", "AI Threads is not active"}},
       {{"g0t0", all_ok}},
       {{"g0t0", "Claude Code", true, false, true}},
       {{{"tid", "g0t0"}, {"label", "Claude Code"}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    editor_.tab_list = c.tab_list;
    editor_.censuses = {c.census};
    // The fixture is shared by all rows, so the counters and records start again here; a leftover
    // count would also pick a later census.
    editor_.census_count = 0;
    editor_.focus = c.focus;
    editor_.focused.clear();
    editor_.walk_while_focusing.clear();
    json walked = json::array();
    std::size_t visited = 0;
    std::vector<std::optional<std::string>> positions;
    // Expands the short rows into the members the route answers with, and derives from the same
    // rows the number visited and the order of walk positions.
    for (const json& w : c.walked) {
      walked.push_back({{"tid", w[0]}, {"label", w[1]}, {"ai", w[2]}, {"in_tree", w[3]}, {"focused", w[4]}});
      if (w[4] == true) ++visited;
      positions.emplace_back(w[0].get<std::string>());
    }
    const json expected{{"ok", c.ok},
                        {"visited", visited},
                        {"total", c.walked.size()},
                        {"mismatches", c.mismatches},
                        {"walked", walked},
                        {"_hints", {{"note", kWalkNote}}}};
    const json report = walk();
    EXPECT_EQ(report, expected);
    // One census for the whole walk; each tab in front (with its label) while it is the walk's position.
    EXPECT_EQ(editor_.census_count, 1u);
    // One position was stored per click, so this also proves that each tab was clicked exactly
    // once and in group order, failed focuses included.
    EXPECT_EQ(editor_.walk_while_focusing, positions);
    // The bounds on both lists keep a row whose click count is already wrong from reading past the
    // end, as the checks above do not stop the test.
    for (std::size_t i = 0; i < editor_.focused.size() && i < c.walked.size(); ++i) {
      EXPECT_EQ(editor_.focused[i].first, c.walked[i][0]);
      EXPECT_EQ(editor_.focused[i].second, c.walked[i][1]);
    }
    // The position is cleared once the walk ends, while its report stays and is served unchanged
    // by the report route.
    EXPECT_EQ(ai_threads_walk(), std::nullopt);
    EXPECT_EQ(harness_.get("/ai-threads/walk-report").json(), report);
  }
  // The log holds the lines of all rows together. Both lines looked for can only come from the
  // first one, the sole row with a tab named Codex and with three tabs.
  const std::string log = test::log_text();
  EXPECT_NE(log.find("[ai-threads] WALK MISMATCH: tab g1t0 'Codex' is an AI conversation but has NO corresponding "
                     "tree item - census bug, investigate"),
            std::string::npos);
  EXPECT_NE(log.find("[ai-threads] walk done: visited 3/3 mismatches 1"), std::string::npos);
}

TEST_F(ThreadInspectionTest, AWorkbenchThatDoesNotAnswerLeavesTheLastReport) {
  editor_.tab_list = R"({"ok":true,"groups":[[{"label":"Claude Code","ai":true}]]})";
  editor_.censuses = {census_of({{row("g0t0")}})};
  editor_.focus = {{"g0t0", {{"ok", true}}}};
  const json report = walk();
  EXPECT_EQ(report["ok"], true);

  // From here no frame answers the tab list, while the census and the focus answers stay as they
  // were for the walk that succeeded.
  editor_.tab_list.reset();
  editor_.census_count = 0;
  EXPECT_EQ(walk(), json({{"error", "workbench not rendered"}, {"ok", false}}));
  // The tab list is asked for before the census, so a silent workbench ends the walk without one
  // being taken.
  EXPECT_EQ(editor_.census_count, 0u);
  EXPECT_EQ(harness_.get("/ai-threads/walk-report").json(), report);
}

// Goes through the refusals in the order a request meets them: no usable id, no identity for the
// thread, then no selector for the part asked for. The number of clicks matters as much as the
// message. A missing composer or submit is looked for again after one click, but a missing tab
// selector is refused without any.
TEST_F(ThreadInspectionTest, InspectRefusesWhatItCannotFind) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<json> censuses;
    std::size_t focus_calls;
    json answer;
  };
  const json no_identity{
      {"ok", false},
      {"error", "no DOM identity for this thread yet (webview not loaded or not matched)"},
      {"_hints", {{"note", "Open the thread once (click it) so its webview materializes, then retry."}}}};
  const json still_loading{{"note", "The webview may still be loading; give it a moment and try again."}};
  const std::vector<Case> cases{
      {"no body", "", {}, 0, {{"ok", false}, {"error", "missing sid or tid"}}},
      {"a body that is no JSON", "{tid:", {}, 0, {{"ok", false}, {"error", "missing sid or tid"}}},
      {"a tid of the wrong type", R"({"tid":3,"sid":["a"]})", {}, 0, {{"ok", false}, {"error", "missing sid or tid"}}},
      {"an unresolved sid and no tid", R"({"sid":"abc"})", {}, 0, {{"ok", false}, {"error", "missing sid or tid"}}},
      {"no thread in any census, after one focus", R"({"tid":"g0t0"})", {census_of({{row("g0t1", chat_dom())}})}, 1,
       no_identity},
      {"a dom that is no object", R"({"tid":"g0t0"})", {census_of({{row("g0t0", "x")}})}, 1, no_identity},
      {"no web view even after the second focus", R"({"tid":"g0t0","devtools":false})",
       {census_of({{row("g0t0", {{"tab", ".tab"}, {"composer", "textarea"}})}})}, 1,
       {{"ok", false},
        {"error", "no composer recorded for this thread even after bringing its tab forward"},
        {"_hints", still_loading}}},
      {"no submit selector of the right type", R"({"tid":"g0t0","what":"submit","devtools":false})",
       {census_of({{row("g0t0", {{"webview_id", "wv-1"}, {"submit", 5}})}})}, 1,
       {{"ok", false},
        {"error", "no submit recorded for this thread even after bringing its tab forward"},
        {"_hints", still_loading}}},
      {"a tab without its selector", R"({"tid":"g0t0","what":"tab","devtools":false})",
       {census_of({{row("g0t0", {{"webview_id", "wv-1"}})}})}, 0,
       {{"ok", false},
        {"error", "no tab recorded for this thread even after bringing its tab forward"},
        {"_hints", still_loading}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that never gets as far as a census lists none, but the scripted census needs at least
    // one entry to repeat.
    editor_.censuses = c.censuses.empty() ? std::vector<json>{json::object()} : c.censuses;
    editor_.census_count = 0;
    editor_.focused.clear();
    EXPECT_EQ(post("/ai-threads/inspect", c.body), c.answer);
    EXPECT_EQ(editor_.focused.size(), c.focus_calls);
    // Inspecting clicks a tab by its position alone, with an empty label, whereas the walk passes
    // the label it read from the tab list.
    for (const auto& [tid, label] : editor_.focused) EXPECT_EQ(label, "");
    EXPECT_TRUE(webview_scripts().empty());
    EXPECT_TRUE(editor_.context_scripts.empty());
    // Some of these bodies leave "devtools" out, which opens the tools on a successful lookup, so
    // this shows that a refusal comes before they are opened.
    EXPECT_EQ(editor_.devtools_opened, 0);
  }
}

TEST_F(ThreadInspectionTest, InspectRingsTheRecordedElement) {
  const json logged{{"td_inspect", true}, {"ok", true}, {"logged", true}};
  // The sid sits on g1t2 and the request names g0t0 beside it. That row has no dom, so following
  // the tid would end in a refusal and not in the selector checked below.
  json shown = row("g1t2", chat_dom());
  shown["sid"] = "S1";
  editor_.censuses = {census_of({{row("g0t0")}, {shown}})};
  webview_answers(logged.dump());
  // A sid that names a tab wins over the tid given beside it; the suffix stays in the answer.
  const json answer = inspect({{"sid", "S1"}, {"tid", "g0t0"}, {"devtools", false}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["what"], "composer");
  EXPECT_EQ(answer["selector"], "textarea.composer:nth-match-2");
  EXPECT_EQ(answer["webview_frame"], "iframe[src*=\"wv-1\"]");
  EXPECT_EQ(answer["result"], logged);
  EXPECT_NE(answer["_hints"]["note"].get<std::string>().find("Reveal in Elements panel"), std::string::npos);
  ASSERT_EQ(webview_scripts().size(), 1u);
  // The script must carry the selector with its suffix, plus the web view's id and the tab's group
  // and index from the same dom.
  EXPECT_EQ(webview_scripts()[0],
            inspect_highlight_script({"composer", "textarea.composer:nth-match-2", "wv-1", 1, 2}));
  // The web view's own frame gave a proper inspect record, so the script is not sent on to the
  // other frames, and a complete identity needs no click.
  EXPECT_TRUE(editor_.context_scripts.empty());
  EXPECT_EQ(editor_.devtools_opened, 0);
  EXPECT_TRUE(editor_.focused.empty());
}

// Each case asks the web view's own frame once, gets no inspect record from it, and then has the
// same question put to every frame. A record counts only if td_inspect is the boolean true, and
// one that found the element is preferred over those that did not.
TEST_F(ThreadInspectionTest, InspectFallsBackToEveryFrameAndOpensTheDeveloperTools) {
  const json matched_nothing{{"td_inspect", true}, {"ok", false}, {"error", "selector matched nothing"}};
  const json logged{{"td_inspect", true}, {"ok", true}, {"logged", true}};
  // The cached census is used when it holds the identity; no fresh census is taken then.
  ai_threads_cache_put(td::ai::process_thread_cache(), census_of({{row("g1t2", chat_dom())}}), clock_);
  // This census knows no thread, so any lookup that went past the cache would fail and also show
  // in census_count.
  editor_.censuses = {json::object()};

  struct Case {
    const char* name;
    json body;
    std::optional<std::string> webview_answer;
    std::vector<json> contexts;
    // Null here and in result marks the case where no frame gave an inspect record, and its answer
    // is then compared whole.
    json answer_ok;
    json result;
    std::size_t webview_calls;
    int devtools;
  };
  // In the first case four frames answer: one is no record, two matched nothing and the third
  // found the element, so the third is the result although a failure came before it. In the
  // second, td_inspect is the string "true" and is passed over, which leaves the failure. As for
  // "devtools", a missing member, true and even the string "no" open the tools; only the boolean
  // false keeps them shut.
  const std::vector<Case> cases{
      {"a web view that answers no inspect record: the frame that found the element answers",
       {{"tid", "g1t2"}, {"what", "submit"}}, R"({"ok":true})",
       {json{{"td_inspect", false}}, matched_nothing, logged, matched_nothing}, true, logged, 1, 1},
      {"no frame found the element", {{"tid", "g1t2"}, {"what", "submit"}}, std::nullopt,
       {json{{"td_inspect", "true"}, {"ok", true}}, matched_nothing}, false, matched_nothing, 1, 1},
      {"a web view without an answer, and no frame either", {{"tid", "g1t2"}, {"devtools", "no"}}, std::nullopt,
       {json{{"ok", true}}}, nullptr, nullptr, 1, 1},
      {"a tab runs in every frame at once", {{"tid", "g1t2"}, {"what", "tab"}, {"devtools", false}}, std::nullopt,
       {logged}, true, logged, 1, 0},
      {"a what that names no member reads the composer", {{"tid", "g1t2"}, {"what", "Box"}, {"devtools", true}},
       std::nullopt, {logged}, true, logged, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webview_answers(c.webview_answer);
    editor_.contexts = c.contexts;
    editor_.context_scripts.clear();
    editor_.devtools_opened = 0;
    const json answer = inspect(c.body);
    EXPECT_EQ(editor_.devtools_opened, c.devtools);
    // Never reset between the cases, so it stays zero only if none of them took a census.
    EXPECT_EQ(editor_.census_count, 0u);
    EXPECT_EQ(webview_scripts().size(), c.webview_calls);
    EXPECT_EQ(editor_.context_scripts.size(), 1u);
    if (c.result.is_null()) {
      EXPECT_EQ(answer, json({{"ok", false},
                              {"error", "the thread's webview context did not respond (reloaded?)"},
                              {"selector", "textarea.composer:nth-match-2"}}));
      // Leaving here is needed as well: this case's body has no "what", and reading a missing key
      // from a const json object is undefined.
      continue;
    }
    const std::string what = c.body["what"];
    EXPECT_EQ(answer["ok"], c.answer_ok);
    // The answer repeats the name as it was sent, so "Box" comes back as "Box" although the
    // selector used is the composer's.
    EXPECT_EQ(answer["what"], what);
    EXPECT_EQ(answer["result"], c.result);
    const std::string member = what == "tab" ? "tab" : what == "submit" ? "submit" : "composer";
    const std::string selector = chat_dom()[member].get<std::string>();
    EXPECT_EQ(answer["selector"], selector);
    EXPECT_EQ(editor_.context_scripts[0], inspect_highlight_script({what, selector, "wv-1", 1, 2}));
  }
}

TEST_F(ThreadInspectionTest, InspectLooksAgainAfterBringingTheTabForward) {
  // The tab's web view only materializes once the tab is in front.
  editor_.censuses = {census_of({{row("g0t0", {{"tab", ".tab"}})}}), census_of({{row("g0t0", chat_dom())}})};
  webview_answers(R"({"td_inspect":true,"ok":true,"logged":true})");
  const json answer = inspect({{"tid", "g0t0"}, {"what", "submit"}, {"devtools", false}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["selector"], "button.send");
  // The scripted click fails here, as no focus answer is set for g0t0, and the second census is
  // taken all the same.
  EXPECT_EQ(editor_.focused, (std::vector<std::pair<std::string, std::string>>{{"g0t0", ""}}));
  // The first census knows only the tab, with no web view and no submit selector; the one after
  // the click holds the full identity.
  EXPECT_EQ(editor_.census_count, 2u);
}

TEST_F(ThreadInspectionTest, ATabNeedsNoWebViewAndAWhatOfAnotherTypeIsTheComposer) {
  const json logged{{"td_inspect", true}, {"ok", true}, {"logged", true}};
  // The two threads serve the two requests below: g0t3 has a tab but no web view, and g1t0 has a
  // full identity.
  editor_.censuses = {census_of({{row("g0t3", {{"tab", ".tab.x"}, {"tab_group", 0}, {"tab_index", 3}})},
                                 {row("g1t0", chat_dom())}})};
  editor_.contexts = {logged};
  const json tab = inspect({{"tid", "g0t3"}, {"what", "tab"}, {"devtools", false}});
  EXPECT_EQ(tab["ok"], true);
  EXPECT_EQ(tab["webview_frame"], nullptr);
  EXPECT_TRUE(editor_.focused.empty());
  // With no web view id there is no frame to ask on its own, so the script goes straight to every
  // frame, carrying an empty id with group 0 and index 3.
  EXPECT_TRUE(webview_scripts().empty());
  EXPECT_EQ(editor_.context_scripts, std::vector<std::string>{inspect_highlight_script({"tab", ".tab.x", "", 0, 3})});

  webview_answers(logged.dump());
  const json composer = inspect({{"tid", "g1t0"}, {"what", 5}, {"devtools", false}});
  // A "what" that is no string is answered as "composer", unlike an unknown string, which is
  // repeated as sent.
  EXPECT_EQ(composer["what"], "composer");
  EXPECT_EQ(composer["selector"], "textarea.composer:nth-match-2");
}

// Checks that page_selector() drops every trailing :nth-match suffix and leaves other selectors
// alone, then feeds the script quotes, backslashes and a line separator to show that they come
// back intact as data.
TEST(InspectHighlightScript, SelectorsAndIdsEnterAsJsonLiterals) {
  EXPECT_EQ(page_selector("button.send:nth-match-3"), "button.send");
  EXPECT_EQ(page_selector("a:nth-match-1:nth-match-2"), "a");
  EXPECT_EQ(page_selector("div[data-x=\"a\\\\b\"]"), "div[data-x=\"a\\\\b\"]");
  const std::string script = inspect_highlight_script({"x'); alert(1); ('", "a'b\"c\\d\u2028", "w'\"\\", 0, 0});
  // The script ends in a call with one object as its argument, so the last "({" marks where it
  // starts. None of the values passed in contains that pair, which would move the match.
  const auto arg_at = script.rfind("({");
  ASSERT_NE(arg_at, std::string::npos);
  // Skips the opening parenthesis and drops the last character, the closing one. For a script
  // f({"a":1}) of ten characters the match is at 1, and seven characters from 2 give {"a":1}.
  const json arg = json::parse(script.substr(arg_at + 1, script.size() - arg_at - 2));
  EXPECT_EQ(arg["selector"], "a'b\"c\\d\u2028");
  EXPECT_EQ(arg["webview_id"], "w'\"\\");
  EXPECT_EQ(arg["what"], "x'); alert(1); ('");
  // Nothing outside the ASCII range reaches the page text, so no line separator can end a statement.
  for (const char c : script.substr(arg_at)) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  // U+2028 takes three bytes in UTF-8, all of them 0x80 or above, so it would fail here unless it
  // was written as an escape.
  for (const char c : script.substr(arg_at)) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

}  // namespace
}  // namespace td::ai
