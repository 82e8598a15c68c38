// A run-prompt's new Claude conversation: the limits `timeoutSec` gives, which start a request
// takes, the refused start that falls back to the legacy tab road, the headless start's forwarded
// job and labels, and the wait:true answer. The three roads run for real on a stand-in editor:
// the editor extension over loopback HTTP (its verbs, the Claude panel's commands), the workbench
// and the Claude panel on the frame bus, the census run, the workspace's editor route, and the
// clocks of the wait, the tab-first send task and the headless turn.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "base/dirs.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_stores.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_claude_tab.h"
#include "ai/threads/new_threads.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "paced_clock.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "core/workspace/exec/editor_exec.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "ai/unknown_tab_probes.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ClaudeThreadLimits, TimeoutSecGivesThreeLimits) {
  struct Case {
    json body;
    std::uint64_t backend, tabfirst, wait;
  };
  const std::vector<Case> cases = {
      {json::object(), 300, 600, 330},
      {{{"timeoutSec", 10}}, 30, 30, 60},
      {{{"timeoutSec", 120}}, 120, 120, 150},
      {{{"timeoutSec", 5000}}, 900, 3600, 930},
      {{{"timeoutSec", -5}}, 300, 600, 330},
      {{{"timeoutSec", 12.5}}, 300, 600, 330},
      {{{"timeoutSec", "60"}}, 300, 600, 330},
      {{{"timeoutSec", true}}, 300, 600, 330},
  };
  for (const Case& c : cases) {
    const ClaudeThreadLimits limits = claude_thread_limits(c.body);
    EXPECT_EQ(limits.backend_secs, c.backend) << c.body.dump();
    EXPECT_EQ(limits.tabfirst_secs, c.tabfirst) << c.body.dump();
    EXPECT_EQ(limits.wait_secs, c.wait) << c.body.dump();
  }
}

TEST(ClaudeThreadLimits, OnlyJsonBooleansChooseTheStart) {
  struct Case {
    json body;
    bool submit;
    ClaudeStart start;
  };
  const std::vector<Case> cases = {
      {json::object(), true, ClaudeStart::tab_first},
      {{{"fast", false}}, true, ClaudeStart::legacy},
      {{{"fast", "false"}}, true, ClaudeStart::tab_first},
      {{{"backend", true}}, true, ClaudeStart::backend},
      {{{"backend", true}, {"fast", false}}, true, ClaudeStart::backend},
      {{{"backend", 1}}, true, ClaudeStart::tab_first},
      {{{"backend", true}}, false, ClaudeStart::legacy},
      {json::object(), false, ClaudeStart::legacy},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_start_wanted(c.body, c.submit), c.start) << c.body.dump();
}

constexpr std::string_view kNewConversation = "claude-vscode.newConversation";
constexpr std::string_view kPrompt = "hello there";

// The road behind run-prompt on a stand-in editor. The tab-first send task waits for the new tab
// while the mirror is connected, and its checks after the click wait too, until the test lets
// them go; the headless turn never writes its status, so it times out at once on its clock; the
// legacy road's census shows no tab, so its open ends with no thread id; each pause of a wait
// moves the road's clock a second and then runs `on_pause` (the test's job moves).
class ClaudeThreadRoad : public testing::ClaudeEditorTest {
 protected:
  struct Editor {
    std::mutex mutex;
    testing::ClaudeEditorFrames frames;
    std::vector<std::string> launches;  // the headless launches the editor route ran
    bool route_usable = true;
    std::atomic<bool> released{false};

    std::vector<webview::FrameEval> answer(const std::string& script) {
      std::lock_guard lock(mutex);
      if (script == "location.href") return frames.located();
      if (script == tab_resources_script()) return {frames.workbench("[]")};
      // The panel holds the prompt and its send button clicks.
      if (script == claude_tabfirst_prefill_probe(kPrompt)) return {frames.workbench(), frames.panel("1")};
      if (script == claude_tabfirst_send_js()) return {frames.panel("clicked")};
      return {frames.workbench()};
    }
    // Parks the caller until the test lets the editor go on.
    boost::asio::awaitable<void> held() {
      while (!released) co_await base::sleep_for(5ms);
    }
  };

  void SetUp() override {
    ClaudeEditorTest::SetUp();
    offer_verb(true);
    std::lock_guard lock(ed_->mutex);
    ed_->frames = testing::ClaudeEditorFrames::at_code_server();
  }
  void let_go() override { ed_->released = true; }

  // Whether the extension's /health offers the verb of the headless start's tab.
  void offer_verb(bool offered) {
    json verbs{"command", "exec"};
    if (offered) verbs.push_back("claude.open-session");
    ext_->behave("/health",
                 {{"status", 200}, {"body", json{{"ok", true}, {"extension", "velk-vscode"}, {"verbs", verbs}}.dump()}});
  }

  json run(json body, const std::string& job = "run-1") {
    body["new"] = true;
    body["type"] = "claude";
    if (!body.contains("prompt")) body["prompt"] = kPrompt;
    ai_job_open(jobs_, delivery_.clock(), job, body);
    return ::td::test::run_on_tasks(ai_threads_run_prompt_impl(delivery_, nullptr, body, job, {}, road_));
  }
  json job(const std::string& id) { return ai_threads_backend_job(jobs_, id).value_or(json::object()); }
  std::string log() const { return workspace::testing::read_file(env_.log_path()); }

  // The starts the editor saw: the tab-first opens with their message ("tab <prompt>"), the
  // legacy road's new conversations ("legacy"), then the headless launches ("backend <prompt>",
  // read back from the launch of the session the run was forwarded to).
  std::vector<std::string> starts(std::size_t commands_before = 0) {
    std::vector<std::string> seen;
    for (const std::string& message : opened_with(commands_before)) seen.push_back("tab " + message);
    const auto commands = ext_->requests_to("/command");
    for (std::size_t n = commands_before; n < commands.size(); ++n) {
      if (commands[n]["body"].value("command", "") == kNewConversation) seen.push_back("legacy");
    }
    const std::string sid = job("run-1").value("forward", "");
    std::lock_guard lock(ed_->mutex);
    for (const std::string& launch : ed_->launches)
      seen.push_back(launch == claude_headless_command(sid, kPrompt) ? "backend hello there" : "backend ?");
    return seen;
  }

  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  std::atomic<int> pauses_{0};
  std::function<void(int)> on_pause;
  // The road's clock moves only by the waits the test takes: the pauses of a wait:true answer
  // (a second) each move it a second and then run `on_pause`; the headless turn's looks (two
  // seconds) and the send task's gaps pass at once, so the turn times out at once; the send task's
  // wait for the tab (what is left of its ten seconds when a pause came between its two readings)
  // and its checks (half a minute and the turn's limit) wait until the test lets the editor go on.
  // The legacy road's limits are the machine's.
  testing::PickedClock wait_clock_{
      [this](base::Duration pause) -> boost::asio::awaitable<std::optional<base::Duration>> {
        if (pause == 1s) {
          ++pauses_;
          if (on_pause) on_pause(pauses_.load());
          co_return pause;
        }
        if (pause == 2s || pause == 400ms) co_return pause;
        const bool legacy_limit = pause == 12s || pause == 40s || pause == 60s;
        const bool tab_wait = pause > 2s && pause <= 10s;
        if (tab_wait || (pause >= 30s && !legacy_limit)) {
          co_await ed_->held();
          co_return pause;
        }
        co_return std::nullopt;
      },
      testing::PickedClock::Time::taken};
  // The headless turn's launch through the editor route, while the editor's route is usable.
  static workspace::EditorRoute route_of(std::shared_ptr<Editor> ed) {
    return {.run = [ed = std::move(ed)](const std::string& command, std::uint64_t) {
      using workspace::RouteResult;
      std::lock_guard lock(ed->mutex);
      if (!ed->route_usable) return RouteResult::unusable(RouteResult::Unusable::unanswered);
      if (!command.starts_with("set -- ")) return RouteResult::output("");
      ed->launches.push_back(command);
      return RouteResult::output("started\n");
    }};
  }
  // The test's own prompt jobs, the ones its delivery opens and moves, with stores of their own for
  // the tabs they pin and the names and tags they write.
  SharedStores job_pins_;
  const ThreadStoreFiles job_labels_{base::config_dir() / "claude-road-labels"};
  base::Guarded<JobTable> jobs_{.mutex = {}, .value = JobTable(job_pins_, job_labels_)};
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = wait_clock_, .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .editor_route = route_of(ed_), .refresh = td::test::slot_census_refresh(), .probes = testing::unknown_tab_probes()},
                      {.new_claude = NewClaudeOptions{.poll = 1ms, .placement = {.active_check = 1ms, .relocate = 1ms}}}};
  // The run's new Claude thread goes by the fixture's owner; the typing as the program's.
  NewThreadRoad road_ = [this](RunPromptRequest request, std::string type) {
    return claude_thread_road(threads_, std::move(request), std::move(type));
  };
  // The typing reads an editor without AI tabs.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(),
                      .census = CensusRun{.run = [](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
                        co_return json{{"ok", true}, {"groups", json::array()}};
                      }}, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  test::ScriptedFrameBus frames_{[ed = ed_](const std::string& script) { return ed->answer(script); }};
};

constexpr std::string_view kNoTid = "new thread did not produce a tid (command may have reused the foreground tab)";

// The turn limit the tab-first checks ran on, read from the note of a turn that was still working.
std::string turn_of(const json& run) {
  const std::string note = run.value("note", "");
  const auto at = note.find("after ");
  return at == std::string::npos ? "turn ?" : "turn " + note.substr(at + 6, note.find(';') - at - 6);
}

TEST_F(ClaudeThreadRoad, EachRequestTakesItsStart) {
  struct Case {
    json body;
    bool verb;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {json::object(), true, {"tab hello there", "turn 600s"}},
      {{{"fast", false}}, true, {"legacy"}},
      {{{"backend", true}, {"submit", false}}, true, {"legacy"}},
      {{{"backend", true}}, false, {"legacy"}},
      {{{"backend", true}, {"timeoutSec", 5000}}, true, {"backend hello there", "within 900s"}},
      {{{"timeoutSec", 5000}}, true, {"tab hello there", "turn 3600s"}},
  };
  // The send task runs through to its checks: no tab wait without the mirror.
  set_ai_tabs_mirror_connected(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    td::test::put_fresh(jobs_);
    {
      std::lock_guard lock(ed_->mutex);
      ed_->launches.clear();
    }
    ed_->released = false;
    offer_verb(c.verb);
    const std::size_t before = ext_->requests_to("/command").size();
    run(c.body);
    std::vector<std::string> seen = starts(before);
    if (job("run-1").value("mode", "") == "tab") {
      // As the hooks leave a turn that started: the check at the turn's limit ends it.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (job("run-1").value("state", "") != "submitted" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ai_threads_job_patch(jobs_, "run-1", {{"state", "working"}, {"sid", "s-1"}});
      ed_->released = true;
      base::wait_for_spawned_tasks(10s);
      seen.push_back(turn_of(job("run-1")));
    }
    if (const std::string sid = job("run-1").value("forward", ""); !sid.empty()) {
      base::wait_for_spawned_tasks(10s);
      const std::string error = job(sid).value("error", "");
      seen.push_back(error.substr(error.find("within ")));
    }
    EXPECT_EQ(seen, c.calls);
    ed_->released = true;
    base::wait_for_spawned_tasks(10s);
  }
}

TEST_F(ClaudeThreadRoad, ATabFirstStartAnswersWithTheRunsOwnJob) {
  const json answer = run(json::object());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "tab");
  EXPECT_EQ(answer["state"], "opening");
  EXPECT_EQ(answer["job"], "run-1");
  EXPECT_EQ(job("run-1")["state"], "opening");  // not forwarded, not finished
  EXPECT_FALSE(job("run-1").contains("forward"));
  EXPECT_EQ(starts(), std::vector<std::string>{"tab hello there"});
}

TEST_F(ClaudeThreadRoad, ARefusedStartIsLoggedAndTheLegacyRoadRuns) {
  ext_->behave("/command", {{"status", 200}, {"body", R"({"ok":false,"error":"no editor"})"}});
  const json answer = run(json::object());
  EXPECT_EQ(answer["error"], kNoTid);
  EXPECT_EQ(job("run-1")["mode"], "legacy");
  EXPECT_EQ(starts(), (std::vector<std::string>{"tab hello there", "legacy"}));
  EXPECT_NE(log().find("[ai-threads] run-prompt new: job start refused (could not open a new Claude tab: Failed to "
                       "open Claude Code with message: velk-vscode refused claude-vscode.editor.open: "
                       "{\"ok\":false,\"error\":\"no editor\"}), falling back to the legacy tab path"),
            std::string::npos)
      << log();

  // The headless start refused where the workspace has no route.
  td::test::put_fresh(jobs_);
  {
    std::lock_guard lock(ed_->mutex);
    ed_->route_usable = false;
  }
  run({{"backend", true}});
  EXPECT_EQ(job("run-1")["mode"], "legacy");
  EXPECT_NE(log().find("job start refused (container exec unavailable (editor not up?)), falling back"),
            std::string::npos)
      << log();
  // A refusal without its reason still says so.
  EXPECT_NE(claude_start_refused_note(json{{"ok", false}}).find("job start refused (?), falling back"),
            std::string::npos);
}

TEST_F(ClaudeThreadRoad, WithoutAnEditorTheTabFirstStartIsRefused) {
  // Nothing listens where the extension would: its commands fail as they do when no editor answers.
  // The test's own settings go back in after the reset: the defaults name the extension's fixed
  // ports, where another test's editor may answer.
  standins_.clear();
  workspace::reset_extension_client();
  apply();
  const json answer = run(json::object());
  EXPECT_EQ(answer["error"], kNoTid);  // the legacy road ran
  EXPECT_NE(log().find("[ai-threads] run-prompt new: job start refused (could not open a new Claude tab: "
                       "Failed to open Claude Code with message: "),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("), falling back to the legacy tab path"), std::string::npos) << log();
  // No tab-first job was started: no send task waits for its tab, and the job is the legacy road's.
  EXPECT_TRUE(base::wait_for_spawned_tasks(2s));
  EXPECT_EQ(job("run-1").value("mode", ""), "legacy");
}

TEST_F(ClaudeThreadRoad, AHeadlessStartForwardsTheRunAndLabelsTheSession) {
  const json answer = run({{"backend", true}, {"name", "  Release notes "}});
  const std::string sid = answer.value("sid", "");
  ASSERT_EQ(sid.size(), 36u) << answer.dump();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "backend");
  EXPECT_EQ(answer["job"], sid);
  EXPECT_EQ(answer["state"], "running");
  const json run_job = job("run-1");
  EXPECT_EQ(run_job["state"], "forwarded");
  EXPECT_EQ(run_job["forward"], sid);
  EXPECT_EQ(run_job["mode"], "backend");
  EXPECT_EQ(run_job["type"], "claude");
  EXPECT_EQ(run_job["stage_name"], "");
  EXPECT_EQ(run_job["stage_tags"], json::array());
  EXPECT_EQ(run_job["label_applied"],
            (json{{"key", "claude:" + sid}, {"name", "Release notes"}, {"tags", json::array()}}));
  // Written where the run's job table writes its labels; the process's own stores get none of it.
  EXPECT_EQ(ai_threads_names(job_labels_)["claude:" + sid], "Release notes");
  EXPECT_FALSE(ai_threads_tags(job_labels_).contains("claude:" + sid));
  EXPECT_FALSE(ai_threads_names().contains("claude:" + sid));

  // Tags alone go to the tag store, and a tab-first job keeps its staged labels.
  td::test::put_fresh(jobs_);
  const json tagged = run({{"backend", true}, {"tags", {"a", "b"}}}, "run-2");
  EXPECT_EQ(ai_threads_tags(job_labels_)["claude:" + tagged.value("sid", "")], (json{"a", "b"}));
  EXPECT_FALSE(ai_threads_tags().contains("claude:" + tagged.value("sid", "")));
  EXPECT_EQ(job("run-2")["label_applied"]["name"], "");
  run({{"name", "Tab thread"}}, "run-3");
  EXPECT_EQ(job("run-3")["stage_name"], "Tab thread");
  EXPECT_FALSE(job("run-3").contains("label_applied"));
}

TEST_F(ClaudeThreadRoad, AWaitEndsOnASettledStateOrTheClock) {
  struct Case {
    std::vector<std::string> states;  // the job's state after each pause; the last one stays
    json body;
    bool ok;
    std::string state;
    int pauses;
  };
  const std::vector<Case> cases = {
      {{"prefilled", "submitted", "working", "done"}, {{"wait", true}}, true, "done", 4},
      {{"working"}, {{"wait", true}, {"timeoutSec", 10}}, true, "working", 60},
      {{"submitted", "submit_failed"}, {{"wait", true}}, false, "submit_failed", 2},
      {{"submitted"}, {{"wait", true}, {"timeoutSec", 10}}, false, "submitted", 60},
      {{"needs_you"}, {{"wait", true}}, true, "needs_you", 1},
  };
  for (const Case& c : cases) {
    td::test::put_fresh(jobs_);
    pauses_ = 0;
    on_pause = [this, &c](int pause) {
      const std::size_t at = std::min<std::size_t>(pause, c.states.size()) - 1;
      ai_threads_job_patch(jobs_, "run-1", {{"state", c.states[at]}, {"tab_seen", true}});
    };
    const json answer = run(c.body);
    EXPECT_EQ(answer["ok"], c.ok) << c.body.dump() << " " << c.states.back();
    EXPECT_EQ(answer["state"], c.state);
    EXPECT_EQ(answer["tab_seen"], true);  // the job's members ride on the answer
    EXPECT_EQ(answer["mode"], "tab");
    EXPECT_EQ(pauses_.load(), c.pauses) << c.state;
  }
  on_pause = nullptr;
}

TEST_F(ClaudeThreadRoad, AJobThatDisappearsReadsAsRunningUntilTheDeadline) {
  on_pause = [this](int) { td::test::put_fresh(jobs_); };
  const json answer = run({{"wait", true}, {"timeoutSec", 30}});
  on_pause = nullptr;
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["state"], "opening");  // the start answer's own state stays
  EXPECT_EQ(pauses_.load(), 60);
}

}  // namespace
}  // namespace td::ai
