// POST /ai-threads/inject over real HTTP against this build's control server: the roads it
// chooses, the refusals, the headless back road run for real through bash with fake agent tools
// in a temporary HOME, and the fall back to the open tab. The editor answers where the route
// reaches it: its census, its chat views on the frame bus, the stand-in editor extension over
// loopback HTTP for its commands, and the Antigravity delivery where entry/services.cpp puts it.

#include "ai/jobs/inject_routes.h"
#include "support/job_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "core/ai/composer_location.h"
#include "ai/inject/typist.h"
#include "ai/jobs/back_mode.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/host_shim.h"
#include "base/slot.h"
#include "chat_box_view.h"
#include "control/dispatch_harness.h"
#include "paced_clock.h"
#include "support/editor_frames_bus.h"
#include "support/test_clock.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/editor_wake.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using workspace::RouteResult;

// ---- the back road's pure steps ----

TEST(BackMode, SessionIdForm) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true}, {"0e3f-41a2_x.y", true}, {"A", true}, {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"", false}, {"-x", false}, {".x", false}, {"_x", false},
      {"a b", false}, {"a'b", false}, {"a;b", false}, {"a/b", false}, {"\u00e9", false},
  };
  for (const auto& [sid, ok] : cases) EXPECT_EQ(valid_back_sid(sid), ok) << sid;
}

TEST(BackMode, CommandsQuoteBothWords) {
  EXPECT_EQ(back_mode_command("claude", "s1", "it's"),
            "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; claude -p --resume 's1' -- 'it'\\''s' "
            "< /dev/null 2>&1");
  EXPECT_EQ(back_mode_command("codex", "s1", "p"),
            "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; codex exec --skip-git-repo-check resume "
            "'s1' -- 'p' < /dev/null 2>&1");
  EXPECT_EQ(back_mode_command("kimi", "s1", "p"),
            "export PATH=$HOME/.local/bin:$PATH; cd ~/project 2>/dev/null; (command -v kimi >/dev/null && kimi "
            "--print -r 's1' -p 'p' || kimi-cli --print -r 's1' -p 'p') < /dev/null 2>&1");
  EXPECT_EQ(back_mode_command("Claude", "s1", "p"), std::nullopt);
  EXPECT_EQ(back_mode_command("antigravity", "s1", "p"), std::nullopt);
}

TEST(BackMode, TimeLimit) {
  const std::pair<json, std::uint64_t> cases[] = {
      {json{{"timeoutSec", 5}}, 30},   {json{{"timeoutSec", 5000}}, 900}, {json{{"timeoutSec", -1}}, 180},
      {json{{"timeoutSec", "60"}}, 180}, {json{{"timeoutSec", 60.5}}, 180}, {json{{"timeoutSec", 0}}, 30},
      {json{{"timeoutSec", 300}}, 300}, {json::object(), 180},             {json(), 180},
  };
  for (const auto& [body, limit] : cases) EXPECT_EQ(back_time_limit(body), limit) << body.dump();
}

TEST(BackMode, OutputToResult) {
  struct Case {
    std::string raw;
    bool failed;
    std::string type;
    bool ok;
    json answer;
    json error;
    bool open_in_editor = false;  // whether an automatic back road turns to the tab
  };
  const std::string long_error = "Error: " + std::string(500, 'e');
  const Case cases[] = {
      {"Warning: slow disk\nHello there\n", false, "claude", true, "Hello there", nullptr},
      {"header\ncodex\nThe fix is in place.\ntokens used: 1,234\n", false, "codex", true, "The fix is in place.",
       nullptr},
      {"a\ncodex\nfirst\ncodex\nsecond\n", false, "codex", true, "second", nullptr},
      {"no marker here\n2024 ERROR codex_core: x\nkept\n", false, "codex", true, "no marker here\nkept", nullptr},
      {"x\ncodex\ntokens used 3\n", false, "codex", true, "x\ncodex\ntokens used 3", nullptr},  // empty reply
      {"codex\nreply\n", false, "claude", true, "codex\nreply", nullptr},  // only Codex is cut
      {"Error: session not found\n", false, "claude", false, nullptr, "Error: session not found"},
      {long_error, false, "claude", false, nullptr, long_error.substr(0, 400)},
      {"done, but it already has an active writer", false, "codex", false, nullptr, kWriterConflict, true},
      {"Error: that chat is open in the editor\n", true, "kimi", false, nullptr,
       "Error: that chat is open in the editor", true},
      {"open in the editor, all fine\n", false, "claude", true, "open in the editor, all fine", nullptr},
      {"exit 127: claude: not found", true, "claude", false, nullptr, "exit 127: claude: not found"},
      {std::string(kContainerNoAnswer), true, "kimi", false, nullptr, kContainerNoAnswer},
  };
  for (const Case& c : cases) {
    const BackOutcome outcome = back_mode_result({c.raw, c.failed}, c.type, "s1");
    const json& result = outcome.result;
    EXPECT_EQ(outcome.open_in_editor, c.open_in_editor) << c.raw;
    EXPECT_EQ(result["ok"], c.ok) << c.raw;
    EXPECT_EQ(result["answer"], c.answer) << c.raw;
    EXPECT_EQ(result["error"], c.error) << c.raw;
    EXPECT_EQ(result["mode"], "back");
    EXPECT_EQ(result["type"], c.type);
    EXPECT_EQ(result["sid"], "s1");
    EXPECT_EQ(result["_hints"]["note"], kBackNote);
  }
}

// ---- the route ----

// The workspace: commands run by bash in a temporary HOME holding fake agent tools, or no
// workspace at all.
struct Workspace {
  fs::path home;
  bool answers = true;
  bool breaks = false;  // the runner throws instead of answering
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> commands;

  RouteResult run(const std::string& command, std::uint64_t limit) {
    if (breaks) throw std::runtime_error("runner broke");
    {
      std::lock_guard lock(mutex);
      commands.emplace_back(command, limit);
    }
    if (!answers) return RouteResult::unusable(RouteResult::Unusable::unanswered);
    const std::string line = fmt::format("env HOME={} bash -c {} 2>&1", base::shell_quote(home.string()),
                                         base::shell_quote(command));
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return RouteResult::failure("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = pclose(pipe);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) return RouteResult::failure(fmt::format("exit {}: {}", code, out));
    return RouteResult::output(out);
  }
};

// Every argument on its own line between brackets, so a test sees exactly what the tool got.
constexpr const char* kEchoTool = R"(#!/bin/bash
echo "Warning: a fake tool"
for a in "$@"; do printf '[%s]\n' "$a"; done
)";

// The start of a page script whatever its arguments: where two renderings part.
std::string script_body(const std::string& one, const std::string& other) {
  std::size_t n = 0;
  while (n < one.size() && n < other.size() && one[n] == other[n]) ++n;
  return one.substr(0, n);
}

// The chat box of the tab `tid`: a Codex web view of its own, mounted.
ComposerLocation chat_box_of(const std::string& tid) { return {"codex", "wv-" + tid, "textarea.in", "button.send"}; }
// The typing the route asks of that chat box.
std::string typing(const std::string& tid, const std::string& prompt, bool submit) {
  return chat_box_type_js(chat_box_of(tid), prompt, submit, TypingPhase::type);
}

// One open tab of the census, showing the session `sid`, with its chat box.
json tab(std::string tid, std::string sid, std::string label = "Fix build") {
  const ComposerLocation at = chat_box_of(tid);
  return {{"tid", std::move(tid)},
          {"type", at.type},
          {"label", std::move(label)},
          {"sid", std::move(sid)},
          {"instantiated", true},
          {"dom", {{"webview_id", at.webview_id}, {"composer", at.composer}, {"submit", at.submit}}}};
}
json census_of(std::vector<json> threads) {
  return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}};
}
const json kNoTabs = census_of({});

// The editor as the route reaches it: the censuses it answers (in turn, the last one repeating),
// the chat view's shown conversation and its chat boxes on the frame bus, and the Antigravity
// delivery; and what the route asked of it.
struct Editor {
  std::mutex mutex;
  std::deque<json> censuses{kNoTabs};
  int census_runs = 0;
  std::vector<bool> intents;  // the AI-threads intent each census was asked with
  std::optional<std::string> shown;
  std::vector<std::string> typed;  // the chat boxes' typing scripts, in order
  std::vector<std::expected<json, Refusal>> antigravity;  // answers, in order
  int deliveries = 0;

  void answer(std::vector<json> answers) {
    std::lock_guard lock(mutex);
    censuses.assign(answers.begin(), answers.end());
  }
  std::vector<std::string> typings() {
    std::lock_guard lock(mutex);
    return typed;
  }
};

class InjectRouteTest : public workspace::testing::ExtensionClientTest {
 protected:
  InjectRouteTest() {
    td::test::fresh_shared_stores();
    td::test::fresh_thread_cache();
    install_inject_routes(inject_route_);
    ws_->home = fs::temp_directory_path() / fmt::format("td-inject-{}", ::getpid());
    fs::remove_all(ws_->home);
    fs::create_directories(ws_->home / ".local/bin");
    for (const char* tool : {"claude", "codex"}) write_tool(tool, kEchoTool);
  }
  ~InjectRouteTest() override {
    fs::remove_all(ws_->home);
    workspace::reset_editor_wake();  // the route's wake holds the web views awake
    td::test::fresh_shared_stores();
    td::test::fresh_thread_cache();
  }

  void write_tool(const std::string& name, const std::string& text) {
    const fs::path path = ws_->home / ".local/bin" / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  json post(const json& body) { return post_text(body.dump()); }
  json post_text(const std::string& body) {
    const auto reply = harness_.post("/ai-threads/inject", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  std::size_t job_count() {
    std::size_t n = 0;
    with_job_table(jobs_, [&](JobMap& jobs) { n = jobs.size(); });
    return n;
  }

  json wait_finished(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      const auto job = ai_threads_backend_job(jobs_, id);
      if (job && job_state_terminal(job->value("state", ""))) return *job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return json();
  }

  // The commands the editor extension was sent, as it received them.
  static std::vector<json> commands(const workspace::testing::StandIn& extension) {
    std::vector<json> bodies;
    for (const json& request : extension.requests_to("/command")) bodies.push_back(request["body"]);
    return bodies;
  }

  std::shared_ptr<Workspace> ws_ = std::make_shared<Workspace>();
  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  // The route's pauses pass at once, moving this clock on by their lengths; the typing's own pauses
  // last no time, and the census limit of its DOM road runs on the machine's clock.
  testing::PickedClock clock_{testing::taking_all_but(testing::kNoDomPauses.census_limit),
                              testing::PickedClock::Time::taken};
  // The census the route and its typing read: the test's answers, in turn, counted.
  const CensusRun census_{.run = [e = ed_](CensusContext context, CensusLimits) -> boost::asio::awaitable<json> {
    std::lock_guard lock(e->mutex);
    ++e->census_runs;
    e->intents.push_back(context.intent);
    json next = e->censuses.front();
    if (e->censuses.size() > 1) e->censuses.pop_front();
    co_return next;
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery delivery_{{.clock = clock_, .frames = test::ScriptedFrameBus::bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.dom = testing::kNoDomPauses, .targeted = testing::kNoTargetedPauses}};
  // The route's Antigravity delivery (the library above's in the program) answers as the test says.
  // The back road runs its commands in the scripted workspace.
  InjectRoute inject_route_{
      {.delivery = delivery_,
       .antigravity = [e = ed_](std::string prompt,
                                bool submit) -> boost::asio::awaitable<std::expected<json, Refusal>> {
         std::lock_guard lock(e->mutex);
         const std::size_t i = std::size_t(e->deliveries++);
         std::expected<json, Refusal> answer = e->antigravity.empty()
                                                   ? json{{"ok", true}}
                                                   : e->antigravity[std::min(i, e->antigravity.size() - 1)];
         if (answer) {
           (*answer)["prompt_seen"] = prompt;
           (*answer)["submit_seen"] = submit;
         }
         co_return answer;
       },
       .editor_route = {.run = [w = ws_](const std::string& c, std::uint64_t l) { return w->run(c, l); }}}};
  // The chat view answers the live-conversation script with the conversation it shows; a chat box
  // takes the typing and shows the prompt in its conversation.
  test::EditorFramesBus frames_{[e = ed_](const std::string& script) -> std::vector<json> {
    static const std::string type_body =
        script_body(typing("a", "b", true), chat_box_type_js({"c", "d", "e", "f"}, "g", false, TypingPhase::verify));
    static const std::string verify_body =
        script_body(chat_box_verify_js({"a", "b", "c", "d"}, "e", true), chat_box_verify_js({}, "", false));
    std::lock_guard lock(e->mutex);
    if (script.find(kLiveConversationScript) != std::string::npos) {
      if (!e->shown) return {};
      return {json{{"td_live", true}, {"conv", *e->shown}}};
    }
    if (script.starts_with(type_body)) {
      e->typed.push_back(script);
      return {json{{"td_act", true}, {"ok", true}, {"injected", true}}};
    }
    if (script.starts_with(verify_body)) return {json{{"td_verify", true}, {"present", true}}};
    return {};
  }};
  ::td::test::DispatchHarness harness_;
};

TEST_F(InjectRouteTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "missing 'prompt'"},
      {R"({"prompt":5,"tid":"g0t0"})", "missing 'prompt'"},
      {R"({"prompt":"hi","mode":"front","sid":"s1"})", std::string(
           "missing 'tid', 'label' or 'sid' (for a conversation that is not open, pass sid + type and mode back)")},
      {R"({"prompt":"hi","mode":"back","tid":"g0t0"})", "mode back needs 'sid' (and 'type': claude|codex|kimi)"},
      {R"({"prompt":"hi","mode":"back","sid":"s1","type":"Claude"})", "no back mode for 'Claude' (claude|codex|kimi)"},
      {R"({"prompt":"hi","mode":"back","sid":"-x"})", std::string(kInvalidSid)},
      {R"({"prompt":"hi","sid":"a;rm -rf ~"})", std::string(kInvalidSid)},  // auto, no tab: the back road
      {R"({"prompt":"hi","mode":"back","sid":"s1'x","type":"codex"})", std::string(kInvalidSid)},
  };
  for (const Case& c : cases) {
    const json answer = post_text(c.body);
    EXPECT_EQ(answer["ok"], false) << c.body;
    EXPECT_EQ(answer["error"], c.error) << c.body;
  }
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(ws_->commands.empty());
  EXPECT_TRUE(ed_->typings().empty());
  // The invalid-sid answer as a caller reads it.
  EXPECT_EQ(harness_.post("/ai-threads/inject", R"({"prompt":"x","sid":"-x","mode":"back"})").body,
            R"({"error":"invalid 'sid': letters, digits, '.', '_' and '-' only, not starting with '-'","ok":false})");
}

TEST_F(InjectRouteTest, FrontRoad) {
  ed_->answer({census_of({tab("g0t1", "s0")})});
  // Only `text` and a tid: both flags stay on; a "false" text is not the boolean.
  json answer = post({{"text", "hello"}, {"tid", "g0t1"}, {"submit", "false"}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["delivered_in_conversation"], true);
  EXPECT_EQ(ed_->typings(), (std::vector<std::string>{typing("g0t1", "hello", true)}));
  answer = post({{"prompt", "p"}, {"label", "Fix"}, {"tid", "g0t1"}, {"submit", false}, {"allow_focus", false}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(ed_->typings().back(), typing("g0t1", "p", false));
  EXPECT_FALSE(answer.contains("delivered_in_conversation"));  // nothing was sent to look for

  // The label is the key when the tab's own chat box is not reached, the tid otherwise; and a
  // tab that is not instantiated is refused without allow_focus.
  ed_->answer({kNoTabs});
  EXPECT_EQ(post({{"prompt", "p"}, {"label", "Fix"}, {"tid", "g0t1"}})["error"], "no AI thread tab matching 'Fix'");
  EXPECT_EQ(post({{"prompt", "p"}, {"tid", "g0t1"}})["error"], "no AI thread tab matching 'g0t1'");
  ed_->answer({census_of({{{"tid", "g0t1"}, {"type", "claude"}, {"label", "Fix"}, {"instantiated", false}}})});
  answer = post({{"prompt", "p"}, {"tid", "g0t1"}, {"allow_focus", false}});
  EXPECT_EQ(answer["error"], "thread tab exists but is NOT instantiated (no live webview), and allow_focus=false");
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(ed_->typings().size(), 2u);

  // Auto with a sid an open tab carries (found on the second lookup): typed into that tab.
  ed_->answer({kNoTabs, census_of({tab("g1t0", "s1", "Title")})});
  answer = post({{"prompt", "p"}, {"sid", "s1"}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(ed_->typings().back(), typing("g1t0", "p", true));
  EXPECT_TRUE(ws_->commands.empty());
}

// With AI Threads parked, the front door gives the request a one-shot intent, and every census
// the route runs for it (the sid's lookup, the typing's own) carries it; a request the route is
// handed without one runs none with it.
TEST_F(InjectRouteTest, ItsCensusesCarryTheRequestsIntent) {
  ASSERT_FALSE(ai_threads_activated()) << "this test's process starts parked";
  for (const bool through_the_front_door : {true, false}) {
    SCOPED_TRACE(through_the_front_door ? "parked, through the front door" : "no intent");
    ed_->intents.clear();
    ed_->answer({kNoTabs, census_of({tab("g1t0", "s1", "Title")})});
    const json body = {{"prompt", "p"}, {"sid", "s1"}};
    const json answer = through_the_front_door ? post(body) : test::run_on_tasks(inject_route_.answer(body));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_GE(ed_->intents.size(), 2u);
    EXPECT_EQ(ed_->intents, std::vector<bool>(ed_->intents.size(), through_the_front_door));
  }
}

TEST_F(InjectRouteTest, LiveMismatchRefusesToType) {
  ed_->answer({census_of({tab("g0t2", "want")})});
  ed_->shown = "other-conv";
  const json answer = post({{"prompt", "p"}, {"sid", "want"}, {"tid", "g0t2"}});
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"sid", "want"},
                          {"tid", "g0t2"},
                          {"live_conversation", "other-conv"},
                          {"error", "tab g0t2 is showing conversation other-conv, not want: nothing was typed"},
                          {"_hints",
                           {{"note", "GET /ai-threads again for the current tab of that sid; if no open tab carries "
                                     "it, use mode back."}}}}));
  EXPECT_TRUE(ed_->typings().empty());
  // The conversation asked for (compared ignoring case) is no mismatch: typed.
  ed_->shown = "WANT";
  EXPECT_EQ(post({{"prompt", "p"}, {"sid", "want"}, {"tid", "g0t2"}})["ok"], true);
  // Without a sid there is nothing to compare: typed.
  ed_->shown = "other-conv";
  EXPECT_EQ(post({{"prompt", "q"}, {"tid", "g0t2"}})["ok"], true);
  EXPECT_EQ(ed_->typings(), (std::vector<std::string>{typing("g0t2", "p", true), typing("g0t2", "q", true)}));
}

TEST_F(InjectRouteTest, AntigravityRoad) {
  const workspace::testing::StandIn& extension = start_on(0);
  // The kind is compared exactly, the label ignoring case.
  post({{"prompt", "p"}, {"type", "Antigravity"}, {"tid", "g0t0"}});
  EXPECT_EQ(ed_->deliveries, 0);
  ed_->antigravity = {std::unexpected(Refusal{RefusalCode::antigravity_no_frame, "no Antigravity frame yet"}),
                      json{{"ok", true}, {"surface", "editor"}}};
  const base::TimePoint before = clock_.now();
  const json answer = post({{"prompt", "p"}, {"label", "ANTIGRAVITY"}, {"submit", false}});
  EXPECT_EQ(ed_->deliveries, 2);
  EXPECT_EQ(clock_.now() - before, std::chrono::milliseconds(4000));  // the panel's focus settles
  EXPECT_EQ(commands(extension), (std::vector<json>{{{"command", "antigravity.panel.focus"}, {"args", json::array()}}}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["type"], "antigravity");
  EXPECT_EQ(answer["surface"], "editor");
  EXPECT_EQ(answer["inject"]["submit_seen"], false);
  EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("Typed into the Antigravity conversation"));
  // Any other refusal is the answer as it came, without a focus of the panel or a second delivery.
  ed_->antigravity = {std::unexpected(Refusal{RefusalCode::antigravity_no_composer, "no chat composer in this frame",
                                              nullptr, json{{"tried", {"tab:empty"}}}}),
                      json{{"ok", true}, {"surface", "editor"}}};
  ed_->deliveries = 0;
  const json refused = post({{"prompt", "p"}, {"type", "antigravity"}});
  EXPECT_EQ(ed_->deliveries, 1);
  EXPECT_EQ(commands(extension).size(), 1u);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["surface"], nullptr);
  EXPECT_EQ(refused["inject"],
            (json{{"ok", false}, {"error", "no chat composer in this frame"}, {"tried", {"tab:empty"}}}));
  // An answer without `ok` or `surface`.
  ed_->antigravity = {json::object()};
  ed_->deliveries = 0;
  const json bare = post({{"prompt", "p"}, {"type", "antigravity"}});
  EXPECT_EQ(bare["ok"], false);
  EXPECT_EQ(bare["surface"], nullptr);
}

TEST_F(InjectRouteTest, BackRoadRunsTheToolWithThePromptAsOneWord) {
  const std::string prompt = "-rf it's \"quoted\" $(touch pwned) `x`";
  const json answer = post({{"prompt", prompt}, {"mode", "back"}, {"sid", "sess-1"}, {"timeoutSec", 5}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["mode"], "back");
  EXPECT_EQ(answer["type"], "claude");
  EXPECT_EQ(answer["answer"], fmt::format("[-p]\n[--resume]\n[sess-1]\n[--]\n[{}]", prompt));
  EXPECT_FALSE(fs::exists(ws_->home / "pwned"));
  ASSERT_EQ(ws_->commands.size(), 1u);
  EXPECT_EQ(ws_->commands[0].second, 30u);
  ASSERT_TRUE(answer.contains("job"));
  const auto job = ai_threads_backend_job(jobs_, answer["job"]);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["state"], "done");
  EXPECT_EQ((*job)["mode"], "back");
  EXPECT_EQ((*job)["sid"], "sess-1");
  EXPECT_EQ((*job)["result"]["answer"], answer["answer"]);

  // Codex: the reply after its "codex" line.
  write_tool("codex", "#!/bin/bash\necho header\necho codex\nprintf 'got %s\\n' \"${@: -1}\"\necho 'tokens used 5'\n");
  const json codex = post({{"prompt", "-h"}, {"mode", "back"}, {"sid", "c1"}, {"type", "codex"}});
  EXPECT_EQ(codex["answer"], "got -h");

  // A tool that fails: the job fails with the tool's text.
  write_tool("claude", "#!/bin/bash\necho 'Error: no conversation found with session ID' \nexit 1\n");
  const json failed = post({{"prompt", "p"}, {"mode", "back"}, {"sid", "gone"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "exit 1: Error: no conversation found with session ID");
  EXPECT_EQ((*ai_threads_backend_job(jobs_, failed["job"]))["state"], "failed");
}

TEST_F(InjectRouteTest, NoWorkspaceFailsTheBackgroundJob) {
  ws_->answers = false;
  const json answer = post({{"prompt", "p"}, {"mode", "back"}, {"sid", "s1"}, {"background", true}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["state"], "backend_running");
  EXPECT_EQ(answer["related"], json::array({"/ai-threads/run-prompt/status"}));
  const json job = wait_finished(answer["job"]);
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["result"]["error"], "the container did not answer");
  EXPECT_EQ(job["result"]["answer"], nullptr);
}

TEST_F(InjectRouteTest, ATaskThatDiesFailsItsJob) {
  ws_->breaks = true;
  const json answer = post({{"prompt", "p"}, {"mode", "back"}, {"sid", "s1"}});
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", "the back-mode task died"}}));
  std::vector<json> jobs;
  with_job_table(jobs_, [&](JobMap& all) {
    for (auto& [id, job] : all) jobs.push_back(job);
  });
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "failed");  // not left running for good
}

TEST_F(InjectRouteTest, WriterConflictFallsBackToTheOpenTab) {
  write_tool("claude", "#!/bin/bash\necho 'session already has an active writer'\n");
  // Auto: no tab on the two first lookups, then the tab turns up.
  ed_->answer({kNoTabs, kNoTabs, census_of({tab("g0t3", "s1", "Its title")})});
  json answer = post({{"prompt", "p"}, {"sid", "s1"}});
  EXPECT_EQ(answer["mode"], "front");
  EXPECT_EQ(answer["note"], "back refused (the conversation is open), typed into its tab instead");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(ed_->typings(), (std::vector<std::string>{typing("g0t3", "p", true)}));
  ASSERT_EQ(ws_->commands.size(), 1u);

  // Mode back: the back answer unchanged.
  answer = post({{"prompt", "p"}, {"sid", "s1"}, {"mode", "back"}});
  EXPECT_EQ(answer["error"], kWriterConflict);
  EXPECT_EQ(answer["mode"], "back");
  EXPECT_EQ(ed_->typings().size(), 1u);
  EXPECT_EQ(ws_->commands.size(), 2u);
}

TEST_F(InjectRouteTest, CodexTabThatNeverOpens) {
  const workspace::testing::StandIn& extension = start_on(0);
  write_tool("codex", "#!/bin/bash\necho 'already has an active writer'\n");
  const base::TimePoint before = clock_.now();
  const json answer = post({{"prompt", "p"}, {"sid", "c-9"}, {"type", "codex"}});
  EXPECT_EQ(answer["error"], kWriterConflict);
  EXPECT_EQ(ed_->census_runs, 2 + 1 + 4);  // one census per lookup of the session's tab
  // One pause between the two first lookups, one before each lookup after the tab was asked for.
  EXPECT_EQ(clock_.now() - before, std::chrono::milliseconds(1500 + 4 * 2000));
  EXPECT_EQ(commands(extension),
            (std::vector<json>{{{"command", "vscode.openWith"},
                                {"args", json::array({json{{"__uri", "openai-codex://route/local/c-9"}},
                                                      "chatgpt.conversationEditor", json{{"preview", false}}})}}}));
  EXPECT_TRUE(ed_->typings().empty());
}

}  // namespace
}  // namespace td::ai
