// Binding a sid to one chat box over a scripted sequence of censuses (a tab not yet bound brought
// forward by the workbench's click on the frame bus), locating a tab's composer over the
// workbench's census and the chat frames on a scripted frame bus and page-debugging endpoint, and
// the bound inject typing into the bound tab's chat box, which answers on the same frame bus.

#include "support/job_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/typist.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "ai/pages/chat_contexts.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "chat_box_view.h"
#include "claude_tab_editor.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "net/loopback_test_support.h"
#include "support/run_on_tasks.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

json row(std::string tid, std::string sid, json extra = json::object()) {
  json r = {{"tid", tid}, {"label", sid == "s1" ? "Fix build" : "Other " + tid}, {"type", "claude"}, {"sid", sid}};
  r.update(extra);
  return r;
}
json census(json threads) { return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}}; }

const json kMounted = {{"webview_id", "0123456789ab"}, {"composer", "div.in"}, {"submit", "button.send"}};
const json kGuessed = {{"webview_id", "w1"}, {"composer", "div.in"}, {"submit", ""},
                       {"via", "visible-order"}, {"visible_composers", 2}};

// What the fakes saw.
struct Seen {
  std::mutex mutex;
  std::deque<json> censuses;  // answered in turn; the last one repeats
  int census_calls = 0;
  std::vector<std::string> focused;
  std::optional<std::string> workbench;
  std::vector<json> frames;
  std::vector<std::string> collected;
  std::optional<json> typing_answer;  // the chat box's answer to a typing; none: it answers nothing
  std::vector<testing::Typing> typed;
  std::string own_frames_answer;  // what a web view's own frame answers a script sent to it alone
};

class BoundInjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    td::test::fresh_sid_aliases();
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    td::test::fresh_sid_aliases();
    td::test::fresh_thread_cache();
  }

  static CensusRun census_of(std::shared_ptr<Seen> seen) {
    return CensusRun{[seen](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
      std::lock_guard lock(seen->mutex);
      ++seen->census_calls;
      json next = seen->censuses.front();
      if (seen->censuses.size() > 1) seen->censuses.pop_front();
      co_return next;
    }};
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  CensusRun census_ = census_of(seen_);
  // No extension reveals a tab: the focus clicks it in the workbench.
  testing::FramesOnlyEditor no_reveal_;
  // The editor's frames on the frame bus: the workbench clicks each tab forward and answers its
  // census, the chat frames the composer script; the shown-iframes pass finds no answer. The chat
  // box answers the typing as the test says, and the scripts after it as a box that took it.
  test::ScriptedFrameBus frames_{[seen = seen_](const std::string& script,
                                                 const std::vector<std::int64_t>& ids) -> std::vector<webview::FrameEval> {
    std::lock_guard lock(seen->mutex);
    if (!ids.empty()) {
      std::vector<webview::FrameEval> own;
      if (seen->own_frames_answer.empty()) return own;
      for (const std::int64_t id : ids) {
        webview::FrameEval frame = testing::chat_view_answers({json(seen->own_frames_answer)}).front();
        frame.ctx = id;
        own.push_back(std::move(frame));
      }
      return own;
    }
    const auto workbench = [](std::string value) {
      return testing::ClaudeEditorFrames::at_code_server().workbench(std::move(value));
    };
    if (const auto click = testing::tab_click_of(script)) {
      seen->focused.push_back(click->tid());
      return {workbench(R"({"ok":true})")};
    }
    if (testing::is_census_tabs_script(script)) {
      if (!seen->workbench) return {};
      return {workbench(*seen->workbench)};
    }
    if (script == workbench_iframes_script()) return {};
    if (const auto typing = testing::typing_of(script)) {
      seen->typed.push_back(*typing);
      if (!seen->typing_answer) return {};
      return testing::chat_view_answers({*seen->typing_answer});
    }
    if (!testing::chat_box_script_kind(script).empty()) {
      return testing::chat_view_answers(testing::box_answers_after_typing(script));
    }
    seen->collected.push_back(script);
    return testing::chat_view_answers(seen->frames);
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The typing's pauses last no time; the binding's passes are a millisecond apart.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.dom = testing::kNoDomPauses, .bind = BindOptions{.passes = 8, .pass_gap = 1ms}}};

  // The chat web views' own frames answer every page script sent to them alone with the one text
  // (the empty text answers nothing); each named web view's route is its own frame, the n-th with
  // context id n + 1.
  void webviews_answer(std::string text, const std::vector<std::string>& ids) {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->own_frames_answer = std::move(text);
    }
    for (std::size_t n = 0; n < ids.size(); ++n) {
      delivery_.ctx_routes().record(ids[n], {"framebus", static_cast<std::int64_t>(n + 1)});
    }
  }
  // The context ids the page scripts sent to single frames went to, in order.
  std::vector<std::int64_t> evaluated_in() const {
    std::vector<std::int64_t> contexts;
    for (const auto& ids : frames_.targets()) contexts.insert(contexts.end(), ids.begin(), ids.end());
    return contexts;
  }
};

// --- binding ---

struct BindCase {
  const char* name;
  std::vector<json> censuses;
  SidGate want;
  int census_calls;
  std::vector<std::string> focused;
};

TEST_F(BoundInjectTest, BindingOverCensusSequences) {
  const SidBinding bound{"g0t1", "claude", "s1", "Fix build", "0123456789ab", "div.in", "button.send"};
  const std::vector<BindCase> cases = {
      {"complete binding at once", {census({row("g0t0", "other"), row("g0t1", "s1", {{"dom", kMounted}})})}, bound, 1,
       {}},
      {"not yet mounted: focused once, then bound",
       {census({row("g0t0", "other"), row("g0t1", "s1")}), census({row("g0t0", "other"), row("g0t1", "s1")}),
        census({row("g0t0", "other"), row("g0t1", "s1", {{"dom", kMounted}})})},
       bound,
       3,
       {"g0t1"}},
      {"contested in the first pass, nothing focused",
       {census({row("g0t1", "s1", {{"dom", kMounted}, {"sid_contested", {"Twin"}}})})},
       SidRefusal{SidContested{{"Twin"}}},
       1,
       {}},
      {"guessed web view twice: focused after the first pass",
       {census({row("g0t2", "s1", {{"dom", kGuessed}})})},
       SidRefusal{SidGuessedWebview{2}},
       2,
       {"g0t2"}},
      {"never mounted: eight passes, then no web view",
       {census({row("g0t1", "s1")})},
       SidRefusal{SidNoWebview{}},
       8,
       {"g0t1"}},
      {"not open", {census({row("g0t0", "other", {{"dom", kMounted}})})}, SidRefusal{SidNotOpen{}}, 1, {}},
      {"refused census counts as no rows",
       {json{{"ok", false}, {"error", "AI Threads is not active"}}},
       SidRefusal{SidNotOpen{}},
       1,
       {}},
  };
  for (const BindCase& c : cases) {
    seen_->censuses.assign(c.censuses.begin(), c.censuses.end());
    seen_->census_calls = 0;
    seen_->focused.clear();
    EXPECT_EQ(run_on_tasks(ai_threads_bind_sid(delivery_, "s1")), c.want) << c.name;
    EXPECT_EQ(seen_->census_calls, c.census_calls) << c.name;
    EXPECT_EQ(seen_->focused, c.focused) << c.name;
  }
}

TEST_F(BoundInjectTest, BindingLogsTheOneFocusAndTheBoundTab) {
  test::test_dir();
  const std::size_t before = test::log_text().size();
  seen_->censuses = {census({row("g0t1", "s1")}), census({row("g0t1", "s1", {{"dom", kMounted}})})};
  ASSERT_TRUE(std::holds_alternative<SidBinding>(run_on_tasks(ai_threads_bind_sid(delivery_, "s1"))));
  const std::string log = test::log_text().substr(before);
  const std::string focusing = "[ai-threads] sid s1 on tab g0t1 is not bound yet (NoWebview); focusing it once";
  const std::size_t first = log.find(focusing);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(focusing, first + 1), std::string::npos);
  EXPECT_NE(log.find("[ai-threads] sid s1 bound to tab g0t1 webview 01234567\n"), std::string::npos) << log;
}

TEST_F(BoundInjectTest, BindingFollowsAliasesAndStoresAnsweredCensuses) {
  note_sid_replaced("old-sid", "new-sid");
  const json tabs = census({row("g0t0", "old-sid", {{"dom", kMounted}})});
  seen_->censuses = {tabs};
  const SidGate gate = run_on_tasks(ai_threads_bind_sid(delivery_, "new-sid"));
  ASSERT_TRUE(std::holds_alternative<SidBinding>(gate));
  EXPECT_EQ(std::get<SidBinding>(gate).tid, "g0t0");
  const auto cached = ai_threads_cache_get(delivery_.thread_cache(), std::chrono::minutes(1), delivery_.clock());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ((*cached)["groups"], tabs["groups"]);
}

// --- locate ---

json workbench(json threads) { return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}}; }

json frame(std::string wid, json extra = json::object()) {
  json f = {{"composer", true},
            {"visible", true},
            {"webview_id", wid},
            {"composer_sel", "div[role=\"textbox\"]#" + wid},
            {"submit_sel", "button.send-" + wid},
            {"has_text", false},
            {"conv_id", ""},
            {"title", "Chat " + wid}};
  f.update(extra);
  return f;
}

ComposerLocation at(std::string kind, std::string wid) {
  return {kind, wid, "div[role=\"textbox\"]#" + wid, "button.send-" + wid};
}

struct LocateCase {
  const char* name;
  std::optional<std::string> workbench;
  std::optional<std::string> front_answer;  // what the front web view's page answers, when it has a route
  std::vector<json> frames;
  std::optional<ComposerLocation> want;
};

TEST_F(BoundInjectTest, LocateFromTheFrontWebviewOrTheOneFreshComposer) {
  const std::string front =
      workbench({{{"tid", "g0t1"}, {"type", "codex"}, {"wv", "aaaa1111bbbb"}}, {{"tid", "g0t2"}, {"wv", "zz"}}}).dump();
  const std::string no_front = workbench({{{"tid", "g0t1"}, {"type", "codex"}, {"wv", ""}}}).dump();
  const std::vector<LocateCase> cases = {
      {"front web view answers itself", front, frame("aaaa1111bbbb").dump(), {},
       at("codex", "aaaa1111bbbb")},
      {"front web view found among the frames", front, {}, {frame("other"), frame("aaaa1111bbbb")},
       at("codex", "aaaa1111bbbb")},
      {"front web view not among the frames", front, "not json", {frame("other")}, std::nullopt},
      {"front web view without a composer yet", front, frame("aaaa1111bbbb", {{"composer", false}}).dump(), {},
       std::nullopt},
      {"no front web view, no fresh composer", no_front, {}, {frame("a", {{"visible", false}})}, std::nullopt},
      {"no front web view, one fresh composer", no_front, {}, {frame("a", {{"has_text", true}}), frame("b")},
       at("codex", "b")},
      {"no front web view, two fresh composers", no_front, {}, {frame("a"), frame("b")}, std::nullopt},
      {"no front web view, one of two shows a conversation", no_front, {},
       {frame("a", {{"conv_id", "c-1"}}), frame("b")}, at("codex", "b")},
      {"no front web view, the other composer is another agent's", no_front, {},
       {frame("a", {{"ai", "claude"}}), frame("b", {{"ai", "codex"}})}, at("codex", "b")},
      {"workbench answered nothing", std::nullopt, {}, {frame("b")}, std::nullopt},
      {"workbench answer not JSON", std::string("{ok"), {}, {frame("b")}, std::nullopt},
      {"no row for the tid", workbench({{{"tid", "g1t0"}}}).dump(), {}, {frame("b")}, std::nullopt},
  };
  for (const LocateCase& c : cases) {
    seen_->workbench = c.workbench;
    // Without an answer of its own, the front web view's frame answers nothing.
    webviews_answer(c.front_answer.value_or(""), {"aaaa1111bbbb"});
    seen_->frames = c.frames;
    EXPECT_EQ(run_on_tasks(ai_threads_dom_locate(base::system_clock(), delivery_.frames(), delivery_.ctx_routes(), delivery_.extension(), "g0t1")), c.want) << c.name;
  }
}

TEST_F(BoundInjectTest, LocateAsksTheFramesWithTheComposerScriptAndTheLastRowWins) {
  seen_->workbench =
      workbench({{{"tid", "g0t0"}, {"wv", "first"}}, {{"tid", "g0t0"}, {"wv", "second"}, {"type", 7}}}).dump();
  seen_->frames = {frame("first"), frame("second")};
  webviews_answer("", {"first", "second"});
  EXPECT_EQ(run_on_tasks(ai_threads_dom_locate(base::system_clock(), delivery_.frames(), delivery_.ctx_routes(), delivery_.extension(), "g0t0")), at("claude", "second"));
  EXPECT_EQ(evaluated_in(), std::vector<std::int64_t>{2});  // the last row's web view only
  ASSERT_EQ(seen_->collected.size(), 1u);
  EXPECT_EQ(seen_->collected[0], chat_context_script());
}

TEST(LocateRules, RowAndAnswerReaders) {
  EXPECT_EQ(locate_row(json::array(), "g0t0"), std::nullopt);
  const auto r = locate_row(workbench({{{"tid", "g0t0"}, {"wv", 5}}}), "g0t0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "claude");
  EXPECT_EQ(r->front_webview, "");
  // Missing selectors read empty; a composer that is not exactly true is none.
  EXPECT_EQ(location_from_answer(json{{"composer", true}}, "kimi", "w"), (ComposerLocation{"kimi", "w", "", ""}));
  EXPECT_EQ(location_from_answer(json{{"composer", "true"}}, "kimi", "w"), std::nullopt);
}

// --- bound inject ---

TEST_F(BoundInjectTest, BoundInjectMarksTheOutcomeOrRefusesItself) {
  const SidBinding binding{"g0t3", "kimi", "s1", "Tests", "wv-3", "textarea", "button.go"};
  const auto checks = [this] {
    const auto scripts = frames_.scripts();
    return std::ranges::count_if(scripts, [](const std::string& s) {
      return testing::chat_box_script_kind(s).starts_with("check");
    });
  };

  // The bound tab's chat box answers nothing: the inject's record, marked as the bound road's.
  seen_->typing_answer = std::nullopt;
  EXPECT_EQ(answer_of(run_on_tasks(ai_threads_inject_bound(delivery_, binding, "hi", true))),
            json({{"ok", false},
                  {"type", "kimi"},
                  {"error", "this thread's webview did not answer (is the tab still open?)"},
                  {"targeting", "sid-bound webview"},
                  {"tid", "g0t3"},
                  {"webview_id", "wv-3"}}));
  // The typing went to the bound tab's own chat box, where the binding located it.
  ASSERT_EQ(seen_->typed.size(), 1u);
  EXPECT_EQ(seen_->typed[0].webview_id, "wv-3");
  EXPECT_EQ(seen_->typed[0].composer, "textarea");
  EXPECT_EQ(seen_->typed[0].submit_button, "button.go");
  EXPECT_EQ(seen_->typed[0].prompt, "hi");
  EXPECT_TRUE(seen_->typed[0].submit);
  EXPECT_EQ(seen_->census_calls, 0) << "the binding's location is not read again";

  // Taken and sent, the box's own tid in its answer: the bound road's marks win.
  seen_->typing_answer = json{{"td_act", true}, {"ok", true}, {"tid", "elsewhere"}, {"submitted", true}};
  EXPECT_EQ(answer_of(run_on_tasks(ai_threads_inject_bound(delivery_, binding, "hi", true))),
            json({{"td_act", true}, {"ok", true}, {"submitted", true}, {"delivered_in_conversation", true},
                  {"type", "kimi"}, {"targeting", "sid-bound webview"}, {"tid", "g0t3"}, {"webview_id", "wv-3"}}));
  EXPECT_EQ(checks(), 1);

  // Typed without a send: no delivery check, the record marked all the same.
  seen_->typing_answer = json{{"td_act", true}, {"ok", true}, {"submitted", false}};
  EXPECT_EQ(answer_of(run_on_tasks(ai_threads_inject_bound(delivery_, binding, "hi", false))),
            json({{"td_act", true}, {"ok", true}, {"submitted", false}, {"type", "kimi"},
                  {"targeting", "sid-bound webview"}, {"tid", "g0t3"}, {"webview_id", "wv-3"}}));
  EXPECT_EQ(checks(), 1);
  ASSERT_EQ(seen_->typed.size(), 3u);
  EXPECT_FALSE(seen_->typed[2].submit);
}

TEST_F(BoundInjectTest, BoundInjectWithoutAnAnswerOfTheChatBoxRefuses) {
  // A Claude tab whose chat box never mounts: brought forward once, waited for, never typed into,
  // so the inject by DOM answers nothing.
  seen_->censuses = {census({row("g0t0", "s1")})};
  const SidBinding binding{
      .tid = "g0t0", .type = "claude", .sid = {}, .label = {}, .webview_id = "w", .composer = {}, .submit = {}};
  const json answer = answer_of(run_on_tasks(ai_threads_inject_bound(delivery_, binding, "hi", true)));
  EXPECT_EQ(answer, json({{"ok", false},
                          {"error", "the conversation's own chat box did not answer"},
                          {"targeting", "sid-bound webview"},
                          {"tid", "g0t0"},
                          {"webview_id", "w"}}));
  EXPECT_EQ(seen_->focused, std::vector<std::string>{"g0t0"});
  EXPECT_EQ(seen_->census_calls, 12) << "the mount wait's censuses";
  EXPECT_TRUE(seen_->typed.empty());
}

}  // namespace
}  // namespace td::ai
