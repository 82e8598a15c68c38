// The content-targeted inject: the key and fingerprint rules as tables, the operation over an
// editor scripted where it answers (its refusals, attempts and the act's two roads), and the probe
// and act scripts in a real web view on a workbench fixture (tests/fixtures/ai/inject) with two
// chat frames and a frame without a chat box, including the act after the chosen frame reloaded.


#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/typist.h"
#include "ai/pages/chat_contexts.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "ai/tabs/tab_focus.h"
#include "core/ai/thread_cache.h"
#include "base/slot.h"
#include "chat_box_view.h"
#include "paced_clock.h"
#include "fixture_home.h"
#include "fixture_pages.h"
#include "shell/temp_dir.h"
#include "support/editor_frames_bus.h"
#include "support/fresh_session_caches.h"
#include "support/installed_frame_bus.h"
#include "support/requirement.h"
#include "support/run_on_tasks.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/scripted_frame_bus.h"
#include "delivery_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::run_async;
using test::run_on_tasks;

TEST(InjectTargetedKey, TabIdForm) {
  const std::pair<const char*, bool> cases[] = {
      {"g0t1", true}, {"gg12t3", true}, {"gt", true}, {"g1t2t3", true}, {"g", false}, {"t1", false},
      {"g0x1", false}, {"g0t1a", false}, {"", false}, {"Fix tests", false}, {"g 0t1", false},
  };
  for (const auto& [key, form] : cases) EXPECT_EQ(has_tab_id_form(key), form) << key;
}

json session(std::string title, std::int64_t mtime, std::vector<std::string> texts) {
  return {{"title", std::move(title)}, {"mtime", mtime}, {"texts", std::move(texts)}};
}

TEST(InjectTargetedFingerprints, FromTheOneTitleNewestFirst) {
  const std::string long_text(100, 'x');
  const json sessions = json::array({
      session("Fix the parser", 10, {"older text one", "short", "shared snippet"}),
      session("Fix the parser", 20, {"newer text one", "shared snippet", long_text}),
      session("Other work", 30, {"unrelated text"}),
      json{{"title", 5}},
  });
  // "Fix the parser…" as a cut-off tab label still begins the title.
  EXPECT_EQ(inject_fingerprints("Fix the parser\u2026", sessions),
            (std::vector<std::string>{"newer text one", "shared snippet", std::string(80, 'x'), "older text one"}));
  EXPECT_TRUE(inject_fingerprints("Nothing like it", sessions).empty());
  // Two titles both begin with the key: no fingerprint at all.
  const json two = json::array({session("Fix A", 1, {"text of A here"}), session("Fix AB", 2, {"text of AB here"})});
  EXPECT_TRUE(inject_fingerprints("Fix A", two).empty());
  // Eighty characters, not bytes; eight bytes at least ("\u00e9" is two bytes).
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\u00e9";
  const auto cut = inject_fingerprints("Wide", json::array({session("Wide", 1, {wide, "\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9"})}));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size(), 160u);
  EXPECT_EQ(cut[1], "\u00e9\u00e9\u00e9\u00e9");
}

TEST(InjectTargetedScripts, TextsGoInAsLiterals) {
  const std::string act = inject_act_js("123\"", "a \"q\" \\ x\r\ny\u2028", true);
  EXPECT_TRUE(act.starts_with("(function (tag, prompt, submit)")) << act.substr(0, 40);
  // A line feed goes in as a space.
  EXPECT_TRUE(act.ends_with(R"(("123\"","a \"q\" \\ x\r y\u2028",true))")) << act;
  EXPECT_TRUE(inject_act_js("1", "p", false).ends_with(",false)"));
  EXPECT_TRUE(inject_probe_js({"say \"hi\"", "\u2029"}).ends_with(R"((["say \"hi\"","\u2029"]))"));
  EXPECT_TRUE(inject_probe_js({}).ends_with("([])"));
}

// The editor as the operation reaches it, scripted where it answers: the census run, the frames on
// the frame bus (the probe, the act's walk, the workbench's tab click, the chat box the DOM road
// types into), the Claude conversations on disk through the workspace's exec, and a chat web
// view's page-debugging address.
struct Editor {
  std::map<std::string, json> box;  // the chat box's answer by script kind; none: it answers nothing
  json census = json::object();
  std::deque<std::vector<json>> probes;  // one list of probe answers per attempt; the last repeats
  std::vector<json> act_answers;
  // What the chosen web view's own frame answers a script sent to it alone; none: nothing.
  std::optional<std::string> direct_answer;
  std::vector<std::string> direct_scripts;  // the scripts sent to one web view's frame alone
  std::vector<std::string> calls;
  std::vector<std::string> probe_scripts;
  std::vector<std::string> click_scripts;  // the workbench's tab clicks that brought a tab forward
  std::vector<std::chrono::milliseconds> waits;
  std::vector<bool> intents;  // the AI-threads intent each census was asked with
};

json census_row(std::string tid, std::string label, bool instantiated) {
  return {{"tid", std::move(tid)}, {"label", std::move(label)}, {"instantiated", instantiated}};
}
json census_of(std::vector<json> rows) { return {{"ok", true}, {"groups", json::array({{{"threads", rows}}})}}; }
json probe(std::string tag, bool composer, bool fp, bool focus = false, bool active = false, std::string wid = "") {
  return {{"td_probe", true}, {"tag", std::move(tag)},      {"composer", composer},
          {"fp_match", fp},   {"focus", focus},             {"active_composer", active},
          {"webview_id", std::move(wid)}};
}
// A probe answer that also says whether its frame is shown, which has the collection ask the
// workbench which chat frames it shows.
json shown(json answer) {
  answer["visible"] = true;
  return answer;
}
const json kActed = {{"td_act", true}, {"ok", true}, {"injected", true}, {"verified", true}, {"submitted", true}};

// The tab click script for any label and place, without its arguments.
std::string tab_click_body() {
  const std::string call = tab_click_script("", {});
  return call.substr(0, call.size() - std::string_view(R"(("",-1,-1))").size());
}

class InjectTargetedTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    td::test::fresh_disk_sessions();
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    td::test::fresh_disk_sessions();
    td::test::fresh_thread_cache();
    ExtensionClientTest::TearDown();
  }

  json inject(std::optional<std::string> tid, std::string key, bool allow_focus = true) {
    return run_on_tasks(ai_threads_inject_impl(delivery_, std::move(tid), std::move(key), "the prompt", true, allow_focus));
  }

  // The Claude conversations on disk, as Claude Code keeps them in the workspace: one transcript
  // per record, with its title, a user turn per text and the record's mtime as the file's.
  void conversations(const json& sessions) {
    std::filesystem::remove_all(home_.home() / ".claude");
    for (std::size_t n = 0; n < sessions.size(); ++n) {
      const json& record = sessions[n];
      std::string text = json{{"type", "ai-title"}, {"aiTitle", record["title"]}}.dump() + "\n";
      for (const json& said : record["texts"]) {
        const json content = json::array({{{"type", "text"}, {"text", said}}});
        text += json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}.dump() + "\n";
      }
      const std::string relative = fmt::format(".claude/projects/-work/conversation-{}.jsonl", n);
      home_.put(relative, text);
      const std::chrono::sys_seconds mtime(std::chrono::seconds(record["mtime"].get<std::int64_t>()));
      std::filesystem::last_write_time(home_.home() / relative,
                                       std::filesystem::file_time_type::clock::from_sys(mtime));
    }
    td::test::fresh_disk_sessions();
  }

  // The chosen chat web view's own frame (the one its probe answer came from) answers a script
  // sent to it alone with `text`.
  void webview_answers(std::string text) { editor_->direct_answer = std::move(text); }
  // The page scripts sent to one web view's frame alone, in order.
  std::vector<std::string> evaluated_directly() const { return editor_->direct_scripts; }

  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  CensusRun census_{.run = [e = editor_](CensusContext context, CensusLimits) -> boost::asio::awaitable<json> {
    e->calls.push_back("census");
    e->intents.push_back(context.intent);
    co_return e->census;
  }};
  // The editor's frames: the chat frames answer the probe attempt by attempt and the act's walk;
  // the workbench clicks the tab it is asked for; the chat box answers the DOM road's scripts (each
  // called by its kind) as the test says. The collection records the frame of every web view
  // whose chat box answered as its route, where a script for that web view alone then goes.
  test::EditorFramesBus frames_{[e = editor_](const std::string& script,
                                              const std::vector<std::int64_t>& ids) -> std::vector<json> {
    if (!ids.empty()) {
      e->direct_scripts.push_back(script);
      if (!e->direct_answer) return {};
      return {*e->direct_answer};
    }
    if (script.starts_with("(function (fingerprints)")) {
      e->calls.push_back("probe");
      e->probe_scripts.push_back(script);
      if (e->probes.empty()) return {};
      auto answers = e->probes.front();
      if (e->probes.size() > 1) e->probes.pop_front();
      return answers;
    }
    if (script == workbench_iframes_script()) return {};
    if (script.starts_with(tab_click_body())) {
      e->calls.push_back("focus");
      e->click_scripts.push_back(script);
      return {json{{"ok", true}}};
    }
    if (const std::string kind = testing::chat_box_script_kind(script); !kind.empty()) {
      e->calls.push_back(kind);
      const auto it = e->box.find(kind);
      if (it == e->box.end()) return {};
      return {it->second};
    }
    e->calls.push_back("act-all");
    return e->act_answers;
  }};
  // The Claude conversations are read by the workspace's scan in a fixture home.
  testing::FixtureHome home_;
  const SessionScriptRunner scans_{
      .exec = [e = editor_, home = &home_](const std::string& command) {
        e->calls.push_back("sessions");
        return home->run(command);
      },
      .exec_streamed = [e = editor_, home = &home_](const std::string& command, std::chrono::milliseconds) {
        e->calls.push_back("sessions");
        return home->run(command);
      }};
  // The targeted inject's pauses pass at once and are written down. The inject by DOM, tried first
  // with a tab id, pauses for no time; its census limit runs on the machine's clock.
  testing::PickedClock clock_{[e = editor_](base::Duration duration)
                                  -> boost::asio::awaitable<std::optional<base::Duration>> {
    if (duration == testing::kNoDomPauses.census_limit) co_return std::nullopt;
    if (duration > base::Duration::zero()) {
      e->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    }
    co_return duration;
  }};
  // The delivery's own job table and thread cache.
  test::DeliveryStores delivery_stores_;
  Delivery delivery_{{.clock = clock_, .frames = test::installed_frame_bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = delivery_stores_.jobs, .scripts = scans_, .thread_cache = delivery_stores_.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.dom = testing::kNoDomPauses}};
};

TEST_F(InjectTargetedTest, TheDomOutcomeIsAnsweredUnchanged) {
  // The tab's own chat box took the prompt and sent it, but it never showed in the conversation.
  json row = census_row("g0t0", "Fix", true);
  row["type"] = "codex";
  row["dom"] = {{"webview_id", "w-dom"}, {"composer", "textarea"}, {"submit", "button.send"}};
  editor_->census = census_of({row});
  editor_->box["type"] = {{"td_act", true}, {"ok", true}, {"typed", "the prompt"}, {"submitted", true}};
  editor_->box["check+resend"] = {{"td_verify", true}, {"present", false}, {"still_in_box", false}};
  EXPECT_EQ(inject("g0t0", "Fix"),
            (json{{"td_act", true}, {"ok", false}, {"typed", "the prompt"}, {"submitted", false},
                  {"delivered_in_conversation", false},
                  {"error", "typed and submitted, but the prompt never appeared in the conversation"},
                  {"type", "codex"}, {"targeting", "webview-identity"}}));
  EXPECT_EQ(editor_->calls, (std::vector<std::string>{"census", "type", "check+resend"}));
  // Without a tid the DOM road is not taken.
  editor_->calls.clear();
  (void)inject(std::nullopt, "Fix");
  EXPECT_EQ(editor_->calls.front(), "census");
  EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "type"), 0);
}

TEST_F(InjectTargetedTest, ThreadRefusals) {
  editor_->census = census_of({census_row("g0t0", "Fix the parser", false)});
  EXPECT_EQ(inject(std::nullopt, "Network"),
            (json{{"_hints", {{"note", "GET /ai-threads lists the open threads and their labels."}}},
                  {"error", "no AI thread tab matching 'Network'"}, {"ok", false}}));
  const json not_instantiated = inject(std::nullopt, "parser", false);
  EXPECT_EQ(not_instantiated["error"],
            "thread tab exists but is NOT instantiated (no live webview), and allow_focus=false");
  EXPECT_EQ(not_instantiated["ok"], false);
  EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "focus"), 0);
}

// The censuses a typing by tab id runs (the DOM road's lookup, then the tab's own) carry the
// request's one-shot intent, which a parked AI Threads lets them run on.
TEST_F(InjectTargetedTest, ItsCensusesCarryTheRequestsIntent) {
  for (const bool intent : {true, false}) {
    SCOPED_TRACE(intent);
    editor_->intents.clear();
    editor_->census = census_of({census_row("g0t0", "Fix the parser", false)});
    const json answer = run_on_tasks(ai_threads_inject_impl(delivery_, "g0t0", "g0t0", "the prompt", true, false,
                                                            CensusContext{.intent = intent}));
    EXPECT_EQ(answer["ok"], false);
    ASSERT_FALSE(editor_->intents.empty());
    EXPECT_EQ(editor_->intents, std::vector<bool>(editor_->intents.size(), intent));
  }
}

TEST_F(InjectTargetedTest, TabIdKeyTakesTheTabsLabelForTheFingerprints) {
  // The stand-in extension has no tab reveal, so the workbench's click brings the tab forward.
  const workspace::testing::StandIn& extension = start_on(0);
  // The DOM road types into the tab's remembered Claude chat box, which refuses the text: the
  // content-targeted road takes over.
  delivery_.composer_locations().remember(clock_, "g0t1", {"claude", "w-dom", "div.in", ""});
  editor_->box["type"] = {{"td_act", true}, {"ok", false}, {"error", "the chat box did not accept the text"}};
  editor_->census = census_of({census_row("g0t0", "Other", true), census_row("g0t1", "Fix the parser", true)});
  conversations(json::array({session("Fix the parser", 1, {"keep the comments please"})}));
  editor_->probes = {
      {probe("11", true, false, false, false, "w1"), shown(probe("22", true, true, false, false, "w2"))}};
  webview_answers(kActed.dump());
  const json answer = inject("g0t1", "g0t1");
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", kActed}, {"targeting", "transcript-fingerprint"}}));
  const auto reveals = extension.requests_to("/tabs/reveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0]["body"], (json{{"tid", "g0t1"}}));
  EXPECT_EQ(editor_->click_scripts, (std::vector<std::string>{tab_click_script("Fix the parser", {0, 1})}));
  EXPECT_NE(editor_->probe_scripts.at(0).find("keep the comments please"), std::string::npos);
  EXPECT_EQ(editor_->calls, (std::vector<std::string>{"type", "census", "census", "focus", "sessions", "probe"}));
  // The act went straight to the chosen frame's web view.
  EXPECT_EQ(evaluated_directly(), (std::vector<std::string>{inject_act_js("22", "the prompt", true)}));
  EXPECT_EQ(editor_->waits, (std::vector<std::chrono::milliseconds>{1500ms}));
}

TEST_F(InjectTargetedTest, ProbeAttempts) {
  struct Case {
    const char* name;
    json sessions;
    std::deque<std::vector<json>> probes;
    std::optional<std::string> detail;  // nothing: a frame is chosen
    std::size_t attempts;
    std::string targeting;
  };
  const json fp = json::array({session("Fix the parser", 1, {"keep the comments please"})});
  const Case cases[] = {
      {"two frames show the transcript", fp, {{probe("1", true, true), probe("2", true, true)}},
       "2 contexts render the target transcript (ambiguous; refusing to guess)", 1, ""},
      {"the transcript renders on the third attempt", fp,
       {{probe("1", true, false)}, {probe("1", true, false), probe("2", false, true)}, {probe("1", true, true)}},
       std::nullopt, 3, "transcript-fingerprint"},
      {"never renders", fp, {{probe("1", true, false), probe("2", true, false), probe("3", false, true)}},
       "attempt 10: 2 composer contexts, none renders the target transcript yet", 10, ""},
      {"new thread: the focused composer", json::array(),
       {{probe("1", true, false, true), probe("2", true, false, false, true)}}, std::nullopt, 1,
       "focused-composer (new thread)"},
      {"new thread: no focus, one active composer", json::array(),
       {{probe("1", true, false), probe("2", true, false, false, true), probe("3", false, false, true)}},
       std::nullopt, 1, "focused-composer (new thread)"},
      {"new thread: two focused", json::array(), {{probe("1", true, false, true), probe("2", true, false, true)}},
       "attempt 10: 2 focused composer contexts (need exactly 1)", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *editor_ = Editor{};
    editor_->census = census_of({census_row("g0t1", "Fix the parser", true)});
    conversations(c.sessions);
    editor_->probes = c.probes;
    editor_->act_answers = {json{{"td_act", false}}, kActed};
    const json answer = inject(std::nullopt, "Fix the parser");
    EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "probe"), std::ptrdiff_t(c.attempts));
    if (c.detail) {
      EXPECT_EQ(answer["error"], "could not identify the target thread's webview context");
      EXPECT_EQ(answer["detail"], *c.detail);
      EXPECT_EQ(answer["fingerprint_candidates"], c.sessions.empty() ? 0 : 1);
      EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("Delivery is CONTENT-TARGETED"));
    } else {
      // No web-view id in these answers: the act walks every frame and takes the marked answer.
      EXPECT_EQ(answer, (json{{"ok", true}, {"result", kActed}, {"targeting", c.targeting}}));
      EXPECT_EQ(editor_->calls.back(), "act-all");
    }
  }
  // The sessions list came back empty the first time: read again 2 s later.
  EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "sessions"), 2);
  EXPECT_EQ(std::count(editor_->waits.begin(), editor_->waits.end(), 2000ms), 1);
}

TEST_F(InjectTargetedTest, TheActAnswersOrNot) {
  testing_support::TempDir log_dir;
  testing_support::ScopedEnv log_env{"TD_LOG_PATH", (log_dir.path() / "test.log").string()};
  editor_->census = census_of({census_row("g0t1", "New chat", true)});
  editor_->probes = {{shown(probe("7", true, false, true, false, "w7"))}};
  // The chosen frame answers something unmarked: it reloaded.
  webview_answers(R"({"ok":true})");
  EXPECT_EQ(inject(std::nullopt, "New chat"),
            (json{{"_hints", {{"note", "Rare race: re-call this endpoint; the probe re-identifies the context fresh each "
                                       "time."}}},
                  {"error", "the chosen context did not respond to the action eval (webview may have reloaded between "
                            "probe and act)"},
                  {"ok", false}}));
  // The act refused: `ok` false, the act answer as `result`.
  const json refused = {{"td_act", true}, {"ok", false}, {"error", "no_composer"}};
  webview_answers(refused.dump());
  EXPECT_EQ(inject(std::nullopt, "New chat"),
            (json{{"ok", false}, {"result", refused}, {"targeting", "focused-composer (new thread)"}}));
  // Each act went to the chosen frame first, once; only the unmarked answer sent it on to every
  // frame (where no frame marked an answer either), the marked refusal did not.
  EXPECT_EQ(evaluated_directly(), (std::vector<std::string>(2, inject_act_js("7", "the prompt", true))));
  EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "act-all"), 1);
  // That walk was logged, with the web-view id in its optional form.
  EXPECT_NE(testing_support::read_text(log_dir.path() / "test.log").find(
                R"([ai-threads] inject: no direct route to the chosen context (wid=Some("w7")), walking all contexts)"),
            std::string::npos);
}

// ---- the scripts in a real web view ----

constexpr std::size_t kFrames = 4;  // the workbench and its three chat pages

class InjectPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ && *window_) return;  // still open from an earlier suite of this fixture or an earlier repetition
    std::map<std::string, std::string> pages{{"/", test::ai_fixture("inject/workbench.html")}};
    for (const char* page : {"alpha", "beta", "plain"}) {
      pages[fmt::format("/stable-inj/{}.html", page)] = test::ai_fixture(fmt::format("inject/{}.html", page));
    }
    const test::FixturePages opened = test::open_fixture_pages(std::move(pages), {.label = "td-inject"});
    server_ = opened.server;
    window_ = opened.window;
    if (window_) loaded();
  }
  static bool loaded() { return test::wait_pages_loaded([](const std::string& url) { return is_ours(url); }, kFrames); }

  void SetUp() override {
    if (!window_) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
      return;
    }
    ASSERT_EQ(in_page("alpha", "(function(){document.getElementById('box').value='';"
                               "document.querySelectorAll('.sent').forEach(function(p){p.remove();});return 'ok';})()"),
              "ok");
    ASSERT_EQ(in_page("beta", "(document.getElementById('box').textContent='','ok')"), "ok");
  }

  static bool is_ours(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port()) ||
           url.starts_with(fmt::format("http://localhost:{}/stable-inj/", server_->port()));
  }
  static std::map<std::string, std::string> everywhere(const std::string& script) {
    std::map<std::string, std::string> answers;
    for (int round = 0; round < 5 && answers.size() < kFrames; ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (!is_ours(answer.url)) continue;
        const auto slash = answer.url.rfind('/');
        const auto dot = answer.url.find(".html", slash);
        const std::string name = dot == std::string::npos ? "workbench" : answer.url.substr(slash + 1, dot - slash - 1);
        answers.try_emplace(name, answer.value);
      }
    }
    return answers;
  }
  static std::string in_page(const std::string& page, const std::string& script) {
    const auto answers = everywhere(script);
    const auto it = answers.find(page);
    return it == answers.end() ? "<no answer>" : it->second;
  }
  static std::map<std::string, json> probe_all(const std::vector<std::string>& fingerprints) {
    std::map<std::string, json> parsed;
    for (const auto& [page, text] : everywhere(inject_probe_js(fingerprints))) {
      parsed[page] = text.empty() ? json("") : json::parse(text, nullptr, false);
    }
    return parsed;
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(InjectPageTest, TheProbeTagsEveryChatFrameAndFindsTheTranscript) {
  const auto first = probe_all({"Refactor the alpha parser so it keeps comments"});
  ASSERT_EQ(first.size(), kFrames);
  EXPECT_EQ(first.at("workbench"), "");  // not a chat web view's address
  for (const char* page : {"alpha", "beta", "plain"}) {
    EXPECT_EQ(first.at(page)["td_probe"], true) << page;
    EXPECT_FALSE(first.at(page)["tag"].get<std::string>().empty()) << page;
  }
  EXPECT_EQ(first.at("alpha")["webview_id"], "bbbbbbbb-0001");
  EXPECT_EQ(first.at("beta")["webview_id"], "bbbbbbbb-0002");
  // The text shows in alpha and plain; only alpha has a chat box.
  EXPECT_EQ(first.at("alpha")["fp_match"], true);
  EXPECT_EQ(first.at("alpha")["composer"], true);
  EXPECT_EQ(first.at("beta")["fp_match"], false);
  EXPECT_EQ(first.at("beta")["composer"], true);
  EXPECT_EQ(first.at("plain")["fp_match"], true);
  EXPECT_EQ(first.at("plain")["composer"], false);
  // No fingerprints: nothing matches. The tag stays until the frame reloads.
  const auto second = probe_all({});
  EXPECT_EQ(second.at("alpha")["fp_match"], false);
  EXPECT_EQ(second.at("alpha")["tag"], first.at("alpha")["tag"]);
  EXPECT_NE(second.at("alpha")["tag"], second.at("beta")["tag"]);
  // The focus answers are booleans in every chat frame (which frame holds the focus is the
  // window manager's to decide, so the scripted table covers the choice by focus).
  for (const char* page : {"alpha", "beta", "plain"}) {
    EXPECT_TRUE(second.at(page)["focus"].is_boolean()) << page;
    EXPECT_TRUE(second.at(page)["active_composer"].is_boolean()) << page;
  }
}

TEST_F(InjectPageTest, TheActTypesOnlyInTheTaggedFrameAsSent) {
  const auto probed = probe_all({});
  const std::string alpha = probed.at("alpha")["tag"];
  const std::string beta = probed.at("beta")["tag"];
  const std::string prompt = "Check \"quotes\" and C:\\path\\x then\nline two\u2028three\rfour";

  auto answers = everywhere(inject_act_js(alpha, prompt, false));
  for (const auto& [page, text] : answers) {
    if (page != "alpha") {
      EXPECT_EQ(text, "") << page;
    }
  }
  EXPECT_EQ(json::parse(answers.at("alpha")),
            (json{{"td_act", true}, {"ok", true}, {"injected", true}, {"verified", true}, {"submitted", false}}));
  // The textarea holds the prompt with each line feed typed as a space (and keeps a CR as LF).
  std::string flat = prompt;
  flat.replace(flat.find('\n'), 1, " ");
  std::string stored = flat;
  stored.replace(stored.find('\r'), 1, "\n");
  EXPECT_EQ(json::parse(in_page("alpha", "JSON.stringify(document.getElementById('box').value)")), stored);

  // The rich box takes it as text, every other character kept; sent with Enter where asked.
  answers = everywhere(inject_act_js(beta, prompt, true));
  EXPECT_EQ(json::parse(answers.at("beta"))["submitted"], true);
  EXPECT_EQ(json::parse(in_page("beta", "JSON.stringify(document.getElementById('box').textContent)")), flat);
  EXPECT_EQ(in_page("alpha", "String(document.querySelectorAll('.sent').length)"), "0");

  (void)everywhere(inject_act_js(alpha, "send me", true));
  EXPECT_EQ(in_page("alpha", "document.querySelector('.sent') ? document.querySelector('.sent').textContent : ''"),
            "send me");
}

TEST_F(InjectPageTest, AfterAReloadTheTagIsGoneAndNothingIsTyped) {
  const std::string tag = probe_all({}).at("alpha")["tag"];
  (void)in_page("alpha", "(setTimeout(function(){location.reload();},0),'')");
  ASSERT_TRUE(test::pump_until([&] {
    return in_page("alpha", "String(window.__td_it === undefined && document.readyState === 'complete')") == "true";
  }));
  for (const auto& [page, text] : everywhere(inject_act_js(tag, "must not land", true))) EXPECT_EQ(text, "") << page;
  EXPECT_EQ(in_page("alpha", "document.getElementById('box').value + document.body.innerText.indexOf('must not')"),
            "-1");
  // The next probe gives the reloaded frame a fresh tag.
  EXPECT_NE(probe_all({}).at("alpha")["tag"], tag);
}

}  // namespace
}  // namespace td::ai
