// The legacy tab road of a new Claude conversation on a stand-in editor (its census runs, the
// editor extension that takes the Claude panel's commands over loopback HTTP, a workbench on the
// frame bus that shows no tab strip and clicks the new tab forward, each tab's chat box on the
// same bus, the transcripts the workspace's exec reads in a fixture home, the run's clock): the empty tab adopted from the census (and which rows never
// are), the open and its failures, the typing and its time-outs, the staged name settled on what
// the prompt reached, and the prompt that landed in a reused titled conversation.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "ai/inject/typist.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_claude_tab.h"
#include "ai/threads/new_threads.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "chat_box_view.h"
#include "claude_tab_editor.h"
#include "paced_clock.h"
#include "support/loopback_responder.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "transcript_home.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A Claude tab of the census with its chat box mounted in the web view "wv-<tid>".
json row(std::string tid, json extra = json::object()) {
  const json dom{{"webview_id", "wv-" + tid}, {"composer", "div.in"}, {"submit", "button.send"}};
  json r{{"type", "claude"}, {"tid", std::move(tid)}, {"dom", dom}};
  r.update(extra);
  return r;
}

// The tab's resource in the census, which a staged name that reached no one conversation waits for.
std::string resource_of(const std::string& tid) { return "webview-panel/claude-" + tid; }

constexpr std::string_view kNewConversation = "claude-vscode.newConversation";
constexpr std::string_view kPanelOpen = "claude-vscode.editor.open";
constexpr std::string_view kCommandAnswer = R"({"ok":true})";

// The open's answer on this editor: the tab it shows after the command, focused, left where it
// opened (the workbench shows no tab strip to move it in).
json opened(bool tab) {
  return {{"ok", true},
          {"type", "claude"},
          {"new_tid", tab ? json("g1t0") : json(nullptr)},
          {"focused", tab},
          {"placed", nullptr},
          {"created", tab ? 1 : 0},
          {"result", {{"ok", true}, {"new_conversation", true}, {"output", kCommandAnswer}}}};
}

TEST(ClaudeLegacyAdoption, OnlyAnEmptyClaudeTabIsAdopted) {
  const json census{{"groups",
                     {{{"threads", {row("g0t0", {{"has_draft", true}}), row("g0t1", {{"tui", true}}),
                                    row("g0t2", {{"sid", "s-1"}}), row("g0t3", {{"type", "codex"}})}}},
                      {{"threads", {json{{"type", "claude"}}, row("g1t1", {{"sid", ""}}), row("g1t2")}}}}}};
  EXPECT_EQ(claude_adoptable_tab(census), "g1t1");
  EXPECT_EQ(claude_adoptable_tab({{"groups", {{{"threads", {row("g0t0", {{"tui", true}})}}}}}}), std::nullopt);
  EXPECT_EQ(claude_adoptable_tab(json::object()), std::nullopt);
  EXPECT_EQ(claude_adoptable_tab({{"ok", false}, {"error", "census timed out"}}), std::nullopt);
}

class ClaudeLegacy : public workspace::testing::ExtensionClientTest {
 protected:
  struct Editor {
    std::mutex mutex;
    std::vector<std::string> calls;
    json census = json::object();  // before the open
    bool open_shows_tab = true;     // the new-conversation command shows tab g1t0
    bool opened = false;
    std::vector<std::string> commands;  // the panel's commands the extension was sent
    bool open_held = false;  // the new-conversation command is answered only once released
    bool open_released = false;
    std::condition_variable open_release;
    std::map<std::string, json> typed;  // tid -> its chat box's answer to the typing (default: takes it)
    bool typing_hangs = false;          // no chat box answers the typing
    std::string lands_in = "new";  // the conversation whose transcript a sent prompt reaches
    void add(std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    // What a census of the editor lists now.
    json census_now() {
      std::lock_guard lock(mutex);
      json now = census;
      now["ok"] = true;
      if (!now.contains("groups")) now["groups"] = json::array();
      if (opened && open_shows_tab) {
        now["groups"].push_back({{"threads", {row("g1t0", {{"res", resource_of("g1t0")}})}}});
      }
      return now;
    }
    // The tab whose chat web view ("wv-<tid>") a typing went to.
    static std::string tab_of(const testing::Typing& typing) {
      return typing.webview_id.substr(std::string_view("wv-").size());
    }
    // The typing into a tab's chat box: a box that takes a sent prompt has it reach the
    // conversation's transcript.
    json type(const testing::Typing& typing, testing::TranscriptHome& home) {
      std::lock_guard lock(mutex);
      const std::string tid = tab_of(typing);
      calls.push_back(fmt::format("inject {} {} {}", tid, typing.prompt, typing.submit));
      if (const auto it = typed.find(tid); it != typed.end()) return it->second;
      if (typing.submit) home.gain(lands_in, typing.prompt);
      return testing::typed_answer(typing);
    }
    // Whether the typing hangs, noted when it does.
    bool hangs(const testing::Typing& typing) {
      std::lock_guard lock(mutex);
      if (typing_hangs) {
        calls.push_back(fmt::format("inject {} {} {} (hangs)", tab_of(typing), typing.prompt, typing.submit));
      }
      return typing_hangs;
    }
    // The next case's editor.
    void reset() {
      std::lock_guard lock(mutex);
      calls.clear();
      commands.clear();
      opened = false;
      open_held = false;
      open_released = false;
    }
    void release_open() {
      {
        std::lock_guard lock(mutex);
        open_released = true;
      }
      open_release.notify_all();
    }
  };

  // The extension client reaches the extension through a listener the tests' machine holds.
  void SetUp() override {
    ExtensionClientTest::SetUp();
    relay_.emplace(env_.root() / "relay", settings_.candidates[0], extension_.port());
    // No page search goes past the frame bus.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = workspace::testing::free_port();
    ports.cdp = workspace::testing::free_port();
    base::set_runtime_ports(ports);
  }
  void TearDown() override {
    base::wait_for_spawned_tasks(5s);
    relay_.reset();
    ExtensionClientTest::TearDown();
  }

  ClaudeLegacy() {
    transcripts_.start("new");
    transcripts_.start("old", "Refactor the parser");
    transcripts_.on_scan([ed = ed_](const std::string& scan) { ed->add(scan); });
    td::test::fresh_staged_labels();
  }
  ~ClaudeLegacy() override {
    base::wait_for_spawned_tasks(5s);
    td::test::fresh_thread_cache();
    td::test::fresh_staged_labels();
  }

  // Each run starts with no census kept from the one before.
  json run(bool submit = true) {
    json body{{"prompt", "hi"}, {"new", true}, {"type", "claude"}, {"submit", submit}, {"name", "Weekly report"}};
    ai_job_open(jobs_, delivery_.clock(), "job-1", body);
    // As run-prompt stages a named request's name before it takes the road.
    ai_threads_job_patch(jobs_, "job-1", {{"stage_name", "Weekly report"}, {"stage_tags", json::array()}});
    td::test::fresh_thread_cache();
    return ::td::test::run_on_tasks(ai_threads_new_claude_legacy(threads_, read_run_prompt_request(body, "job-1")));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(ed_->mutex);
    return ed_->calls;
  }
  std::string log_text() const { return test::slurp(env_.log_path()); }
  json job() { return ai_threads_backend_job(jobs_, "job-1").value_or(json::object()); }
  std::string state() { return job().value("state", ""); }
  std::vector<std::string> commands() {
    std::lock_guard lock(ed_->mutex);
    return ed_->commands;
  }

  // The delivered_to entry of the conversation the prompt reached.
  json landed(const std::string& title = "") const {
    return json::array({{{"jsonl", transcripts_.transcript(ed_->lands_in).string()},
                         {"title", title.empty() ? json(nullptr) : json(title)}}});
  }

  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  testing::TranscriptHome transcripts_;
  // The Claude panel's commands reach this editor's extension over loopback HTTP; the open's
  // command is the call "open".
  test::LoopbackResponder extension_{[ed = ed_](const std::string& request) -> std::optional<std::string> {
    using test::LoopbackResponder;
    const std::string path = LoopbackResponder::path_of(request);
    if (path == "/health") {
      return LoopbackResponder::answer(200, "application/json", R"({"ok":true,"extension":"velk-vscode"})");
    }
    if (path != "/command") return LoopbackResponder::answer(404, "application/json", R"({"error":"no route"})");
    const json body = json::parse(LoopbackResponder::body_of(request), nullptr, false);
    const std::string command = body.is_object() ? body.value("command", "") : "";
    std::unique_lock lock(ed->mutex);
    if (command == kNewConversation) ed->calls.push_back("open");
    ed->commands.push_back(command);
    // A slow editor: the answer comes only once the test saw the road give up on it.
    if (ed->open_held) ed->open_release.wait_for(lock, 60s, [&] { return ed->open_released; });
    ed->opened = true;
    return LoopbackResponder::answer(200, "application/json", kCommandAnswer);
  }};
  std::optional<workspace::testing::MachineRelay> relay_;
  // The extension has no reveal, so the new tab's focus clicks it in the workbench, which takes
  // it. No tab strip answers (the workbench is found but answers no other script): no active group
  // and no tab resources, so a new tab is never moved. Each tab's chat web view answers the
  // typing as its box does, the scripts after it as a box that took it; a typing that hangs gets
  // no answer before the road's limit.
  test::ScriptedFrameBus workbench_{
      [ed = ed_, home = &transcripts_](const std::string& script) -> std::vector<webview::FrameEval> {
        const testing::ClaudeEditorFrames editor = testing::ClaudeEditorFrames::at_code_server();
        if (script == "location.href") return {editor.workbench(editor.workbench_url)};
        if (testing::tab_click_of(script)) return {editor.workbench(R"({"ok":true})")};
        if (const auto typing = testing::typing_of(script)) return testing::chat_view_answers({ed->type(*typing, *home)});
        return testing::chat_view_answers(testing::box_answers_after_typing(script));
      },
      [ed = ed_](const std::string& script) {
        const auto typing = testing::typing_of(script);
        return typing && ed->hangs(*typing);
      }};
  // The watch for the new tab reads the census again at once.
  // The open's limit is the program's minute, but while the editor holds its answer back it runs
  // out as soon as the command reached the editor: the road gives up on it then, however busy the
  // machine. Every other wait is the machine's.
  testing::PickedClock limits_{[ed = ed_](base::Duration limit) -> boost::asio::awaitable<std::optional<base::Duration>> {
    if (limit != std::chrono::minutes(1)) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(ed->mutex);
        if (!ed->open_held) co_return std::nullopt;
        if (!ed->commands.empty()) co_return limit;
      }
      co_await base::sleep_for(1ms);
    }
  }};
  // The open, the road and the tab placement read the editor's census from their owner.
  const CensusRun editor_census_{.run = [ed = ed_](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
    co_return ed->census_now();
  }};
  // The run's pause after the open is noted and passes at once; every other wait of the delivery
  // is the machine's, and the typing's own pauses (before the delivery check) last no time.
  testing::PickedClock run_clock_{[ed = ed_](base::Duration d) -> boost::asio::awaitable<std::optional<base::Duration>> {
    if (d != ClaudeLegacyOptions{}.after_open) co_return std::nullopt;
    ed->add(fmt::format("wait {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    co_return d;
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The settle of a staged name after the typing finds the tab in the editor's census too.
  Delivery delivery_{{.clock = run_clock_, .frames = test::ScriptedFrameBus::bus(),
                      .census = editor_census_,
                      .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(),
                          .census = [c = editor_census_]() -> boost::asio::awaitable<json> {
                            co_return co_await c.run(CensusContext{}, CensusLimits{});
                          },
                          .census_with_intent = [c = editor_census_]() -> boost::asio::awaitable<json> {
                            co_return co_await c.run(CensusContext{.intent = true}, CensusLimits{});
                          }}, .jobs = jobs_,
                      .scripts = transcripts_.runner(), .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.dom = testing::kNoDomPauses, .evidence = testing::kTranscriptEvidence}};
  NewThreads threads_{{.clock = limits_, .census = editor_census_, .delivery = delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()},
                      {.new_claude = NewClaudeOptions{.poll = 1ms},
                       // The typing's limit far past a typing the chat box answers, however busy the machine.
                       .claude_legacy = ClaudeLegacyOptions{.inject_limit = 3s, .open_limit = std::chrono::minutes(1)}}};
};

TEST_F(ClaudeLegacy, AnEmptyTabIsAdoptedBeforeAnythingOpens) {
  ed_->census = {{"groups", {{{"threads", {row("g0t4", {{"res", resource_of("g0t4")}})}}}}}};
  json answer = run(false);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["tid"], "g0t4");
  EXPECT_EQ(answer["adopted_empty_tab"], true);
  EXPECT_TRUE(answer["delivered_to"].is_null());
  EXPECT_EQ(state(), "delivered");
  // Not sent: no snapshot, and no transcript is searched for the prompt.
  EXPECT_EQ(calls(), (std::vector<std::string>{"inject g0t4 hi false"}));
  // The settle found no conversation that gained the prompt: the name waits for the adopted tab.
  EXPECT_EQ(job()["label_waits_for_tab"], resource_of("g0t4"));
  EXPECT_FALSE(job().contains("sid"));
  EXPECT_NE(log_text().find("[ai-threads] run-prompt new: adopting empty claude tab g0t4 instead of driving a new open"),
            std::string::npos);

  // Sent: the snapshot comes before the typing.
  td::test::put_fresh(jobs_);
  ed_->reset();
  answer = run(true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"snapshot #1", "inject g0t4 hi true", "gained #1"}));
  EXPECT_EQ(answer["delivered_to"], landed());
  // The settle gave the job the one conversation that gained the prompt.
  EXPECT_EQ(job()["sid"], "new");
  EXPECT_TRUE(commands().empty());
}

TEST_F(ClaudeLegacy, AnAdoptedTabThatRefusesFallsThroughToANewTab) {
  ed_->census = {{"groups", {{{"threads", {row("g0t4")}}}}}};
  // The adopted tab's rich chat box asks for trusted input, which the editor does not give.
  ed_->typed["g0t4"] = testing::needs_trusted_answer();
  const json answer = run();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["tid"], "g1t0");
  EXPECT_EQ(answer["new_thread"], opened(true));
  EXPECT_TRUE(answer.contains("error"));
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_FALSE(answer.contains("adopted_empty_tab"));
  EXPECT_EQ(state(), "delivered");
  EXPECT_EQ(calls(), (std::vector<std::string>{"snapshot #1", "inject g0t4 hi true", "open", "wait 2000",
                                               "snapshot #2", "inject g1t0 hi true", "gained #2"}));
  EXPECT_EQ(commands(), std::vector<std::string>{std::string(kNewConversation)});
  EXPECT_EQ(job()["sid"], "new");
  EXPECT_NE(log_text().find("[ai-threads] run-prompt new: adopted tab g0t4 refused delivery, falling through to a real "
                            "open"),
            std::string::npos);
}

TEST_F(ClaudeLegacy, AnOpenThatDoesNotConfirmTypesNothing) {
  struct Case {
    bool shows_tab;
    bool held;
    std::string state;
    std::string error;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {true, true, "open_unconfirmed",
       "the open did not confirm within 60s; the tab may still appear late (your staged name/tags will attach to it). "
       "Nothing was typed",
       {std::string(kNewConversation)}},
      // No new tab after the command, nor after the panel-open command that follows it.
      {false, false, "open_failed", "new thread did not produce a tid (command may have reused the foreground tab)",
       {std::string(kNewConversation), std::string(kPanelOpen)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    td::test::put_fresh(jobs_);
    ed_->reset();
    ed_->open_shows_tab = c.shows_tab;
    ed_->open_held = c.held;
    const json answer = run();
    ed_->release_open();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(calls(), std::vector<std::string>{"open"});
    EXPECT_EQ(commands(), c.commands);
    if (c.state == "open_failed") {
      EXPECT_EQ(answer["new_thread"], opened(false));
    } else {
      EXPECT_EQ(answer["related"], (json{"/ai-threads", "/ai-threads/run-prompt"}));
    }
    // The slow editor's late answer is given before the next case asks it anything.
    EXPECT_TRUE(workspace::testing::eventually([&] {
      std::lock_guard lock(ed_->mutex);
      return ed_->opened;
    }));
  }
}

TEST_F(ClaudeLegacy, APromptInAReusedTitledConversationFailsTheJob) {
  ed_->lands_in = "old";
  const json answer = run();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "delivered into an EXISTING conversation instead of a new one (VS Code reused the tab); see delivered_to");
  EXPECT_EQ(answer["delivered_to"], landed("Refactor the parser"));
  EXPECT_EQ(state(), "failed");
  const auto made = calls();
  // No settle: the job would have taken the reused conversation, or its name a tab.
  EXPECT_FALSE(job().contains("sid"));
  EXPECT_FALSE(job().contains("label_waits_for_tab"));
  // The snapshot was taken before the prompt was typed, so the reused transcript shows it as gained.
  EXPECT_EQ(made, (std::vector<std::string>{"open", "wait 2000", "snapshot #1", "inject g1t0 hi true", "gained #1"}));
}

TEST_F(ClaudeLegacy, TypingThatTimesOutFailsWithoutAnError) {
  ed_->typing_hangs = true;
  const json answer = run();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["inject"], (json{{"ok", false}, {"error", "typing into the new thread timed out after 40s"}}));
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(state(), "failed");
  const auto made = calls();
  EXPECT_NE(std::find(made.begin(), made.end(), "inject g1t0 hi true (hangs)"), made.end());
}

}  // namespace
}  // namespace td::ai
