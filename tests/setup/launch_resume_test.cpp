/*
 * Runs the two resume coroutines to their end on the task executor and checks what they log, emit,
 * record and leave on disk. For a launch, the fixture hands in callables that append to one shared
 * record, so the order of cascade, poller and consent calls can be compared as a list. Their
 * answers come from fixture fields that a test sets before it launches. The reboot resume takes no
 * such callables, so its effects are read from the recorded window calls and the state file. Log,
 * record and window calls pile up within a test, hence the clearing and the before-and-after
 * counts.
 */
#include "setup/launch/launch_resume.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "cloud/session_check.h"
#include "core/health/health.h"
#include "setup/cascade/cascade.h"
#include "setup_fixture.h"
#include "workspace/code_server/code_server_updates.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/image_stamp.h"
#include "workspace/test_runner.h"

namespace td::setup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The two resume tasks with stand-ins for the cascade, the session check, the image stamp and the
// pending-migration records, and short pauses.
class LaunchResume : public testing::SetupTest {
 protected:
  // The pauses shrink to 10 ms because launch() and after_reboot() block until the coroutine is
  // through them. The label td is the one the eval check after a reboot expects.
  LaunchResume() {
    timing_.launch_delay = 10ms;
    timing_.launch_panel_shown = 10ms;
    timing_.reboot_delay = 10ms;
    timing_.reboot_panel_shown = 10ms;
    recorder_->add_window("td");
  }

  // Blocks on the future, so the coroutine has ended before a test looks at its effects, and an
  // exception thrown in it is rethrown here by get(). Work it hands to another task, such as the
  // migration audit, may still be running.
  void launch() {
    boost::asio::co_spawn(base::task_executor(),
                          launch_time_resume(app_, timing_, cascade_, session_, updates_, parts_, consent_,
                                             base::system_clock(), [this] { return installed_; }),
                          boost::asio::use_future)
        .get();
  }
  void after_reboot() {
    boost::asio::co_spawn(base::task_executor(), post_reboot_resume(app_, timing_, base::system_clock()), boost::asio::use_future).get();
  }
  // Matches a substring anywhere in the log so far; without clear_log() a line from an earlier
  // launch would satisfy it.
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }
  // Returns a copy made under the lock, because note() is called from the executor's side.
  std::vector<std::string> record() {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    record_.push_back(std::move(what));
  }

  ResumeTiming timing_;
  std::mutex mutex_;
  std::vector<std::string> record_;
  std::string verdict_ = "missing";
  // Empty stands for a workspace without an image stamp, for which the resume decides nothing.
  std::optional<std::string> installed_;
  bool current_ = true;
  // The saved session's check the resume is handed answers the test's verdict.
  const cloud::SessionCheck session_{.check = [this] { return verdict_; }};
  // The cascade the resume is handed records its runs.
  const CascadeRun cascade_{.run_all = [this](shell::AppHandle, bool force) -> boost::asio::awaitable<json> {
    note(force ? "run_all force" : "run_all");
    // This object comes back as quoted text in the log line for the finished run, which is where
    // the total of 8 expected there comes from.
    co_return json{{"ok", true}, {"total", 8}};
  }};
  // The update poller the resume is handed records its start.
  const workspace::wsl_updates::UpdatePoller updates_{
      .start = [this](const shell::AppHandle&) { note("code-server updates"); }};
  // The image checks and the migration audit the resume is handed.
  const WorkspaceParts parts_ = [this] {
    // The outer lambda runs once, at construction; the inner ones read their fields at each call,
    // so a test can change current_ between launches.
    WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
    parts.image.pinned_version = [] { return std::string("velk-2026.12"); };
    parts.image.is_current = [this](std::string_view) { return current_; };
    parts.audit.run = [] { return json{{"tier", "clean"}, {"lost", json::array()}}; };
    return parts;
  }();
  // The consent the resume is handed records what it was asked.
  const health::MigrationConsent consent_{
      .set_pending = [this](const std::string& from, const std::string& to) { note("pending " + from + " -> " + to); },
      .clear_pending = [this] { note("pending cleared"); },
  };

  // How far set-up has come, as the step store says it.
  void set_derived(const std::string& state) {
    // The cases of a test share one config directory, so a file left by the previous case could
    // alter the state the next one starts from.
    std::filesystem::remove(config() / "setup-ever-completed.json");
    if (state == "never-run") {
      std::filesystem::remove(config() / "setup-steps-workspace.json");
    } else {
      // A name other than never-run and complete gives a store with just ensure-workspace done,
      // which reads as in-progress.
      write_json("setup-steps-workspace.json", state == "complete" ? all_done() : store({{"ensure-workspace", "done"}}));
    }
  }
};

// One row of the launch table: marker and session say which files exist beforehand, reason is the
// log text after its [machine-startup] prefix, and record is the exact list of calls expected.
struct LaunchCase {
  std::string name;
  std::string derived;
  bool marker;
  bool session;
  std::string reason;
  std::vector<std::string> record;
};

TEST_F(LaunchResume, AnUnfinishedOrWipedWorkspaceRunsTheCascade) {
  // A complete store alone does not start the cascade, as the next test shows. In the third row
  // the marker file does, and it also turns force on, so the record reads "run_all force".
  const std::vector<LaunchCase> cases = {
      {"never-run", "never-run", false, false, "state=never-run → auto-running setup cascade (force=false)",
       {"run_all", "code-server updates"}},
      {"in-progress", "in-progress", false, true,
       "state=in-progress → RESUME from last incomplete step → auto-running setup cascade (force=false)",
       {"run_all", "code-server updates"}},
      {"marker on a complete store", "complete", true, true,
       "rebuild marker present (post-virgin-reset restart) → auto-running setup cascade (force=true)",
       {"run_all force", "code-server updates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    record_.clear();
    set_derived(c.derived);
    if (c.marker) write("wsl-rebuild-pending.flag", "1");
    // Removed first because a row without a session must not inherit the previous row's token. The
    // marker needs no such step: the launch itself has to consume it, as checked below.
    std::filesystem::remove(config() / "tessaren-session.txt");
    if (c.session) write("tessaren-session.txt", "token");
    const auto shown_before = recorder_->calls_of("attend").size();
    const auto panels_before = emitted("setup-panel-show").size();
    launch();
    EXPECT_TRUE(logged("[machine-startup] " + c.reason)) << log_text();
    // Comparing the whole list also fixes the order, cascade before poller, and rules out a
    // consent call.
    EXPECT_EQ(record(), c.record);
    EXPECT_FALSE(exists("wsl-rebuild-pending.flag"));
    const auto panels = emitted("setup-panel-show");
    ASSERT_EQ(panels.size(), panels_before + 1);
    EXPECT_EQ(panels.back().payload, json({{"reason", "first-run-autorun"}}));
    // With a session the window asks for attention at least once; without one it does not, and the
    // sign-in line is logged instead.
    EXPECT_EQ(recorder_->calls_of("attend").size() > shown_before, c.session);
    EXPECT_TRUE(recorder_->calls_of("focus").empty()) << "the launch never takes the focus";
    EXPECT_EQ(logged("[machine-startup] Velk sign-in in flight (no session token yet)"), !c.session);
    EXPECT_TRUE(logged("[machine-startup] auto-run setup run finished: Ok(\"{\\\"ok\\\":true,\\\"total\\\":8}\")"));
    EXPECT_TRUE(logged("[machine-startup] post-cascade: started code-server update poller"));
  }
}

TEST_F(LaunchResume, ACompleteWorkspaceOnlyChecksItsImage) {
  set_derived("complete");
  // The audit record is held outside the fixture, so one left from before would end the wait loop
  // below too early.
  health::set_pending_migration_audit(std::nullopt);
  verdict_ = "valid";
  launch();
  EXPECT_TRUE(logged("[machine-startup] state=complete → not auto-running setup"));
  EXPECT_FALSE(logged("saved Velk session check"));
  EXPECT_TRUE(record().empty());  // no stamp: nothing decided

  // The stamp equals the pinned version and current_ is still true, so the pending migration is
  // cleared.
  installed_ = "velk-2026.12";
  launch();
  EXPECT_EQ(record(), std::vector<std::string>{"pending cleared"});

  record_.clear();
  clear_log();
  // With current_ false, the stamp becomes the "from" side and the pinned version the "to" side of
  // the pending migration, and the exact record shows that no cascade ran.
  installed_ = "velk-2026.03";
  current_ = false;
  verdict_ = "dead";
  launch();
  EXPECT_TRUE(logged("[machine-startup] saved Velk session check at launch: dead"));
  EXPECT_TRUE(logged("[machine-startup] workspace image update available (velk-2026.03 -> velk-2026.12): surfaced for "
                     "consent (routine launch, setup not re-run)"));
  EXPECT_EQ(record(), std::vector<std::string>{"pending velk-2026.03 -> velk-2026.12"});
  // The audit runs on its own task; its record waits beside the pending migration.
  for (int i = 0; i < 200 && !health::pending_migration_audit(); ++i) std::this_thread::sleep_for(5ms);
  // The loop gives up after 200 waits of 5 ms, about a second. Asserting here stops the test
  // before an empty optional is dereferenced.
  ASSERT_TRUE(health::pending_migration_audit());
  EXPECT_EQ(health::pending_migration_audit()->dump(), R"({"lost":[],"tier":"clean"})");
  EXPECT_TRUE(logged(R"([machine-startup] migration audit: {"lost":[],"tier":"clean"})"));
  // The recorder still holds all three launches, so this covers each of them.
  EXPECT_TRUE(emitted("setup-panel-show").empty());
}

// One row of the reboot table: text is the raw state file, logged a substring of the log, and an
// empty run_all means that nothing may be emitted.
struct RebootCase {
  std::string name;
  std::string text;
  std::string logged;
  std::optional<json> run_all;
};

TEST_F(LaunchResume, AfterARebootThePageRunsSetUpFromTheRecordedStep) {
  // The payload carries two members, so "extra" is dropped. A resume_from that is not text becomes
  // an empty string, while a missing or non-text reason becomes "setup": 5 and null give "" and
  // "setup".
  const std::vector<RebootCase> cases = {
      {"whole record", R"({"resume_from":"os-baseline","reason":"wsl-install","extra":1})",
       "[resume] Post-reboot resume detected — resume_from=os-baseline, reason=wsl-install",
       json{{"resume_from", "os-baseline"}, {"reason", "wsl-install"}}},
      {"only resume_from", R"({"resume_from":"ensure-workspace"})",
       "[resume] Emitted setup-run-all (resume_from=ensure-workspace)",
       json{{"resume_from", "ensure-workspace"}, {"reason", "setup"}}},
      {"members not text", R"({"resume_from":5,"reason":null})", "resume_from=, reason=setup",
       json{{"resume_from", ""}, {"reason", "setup"}}},
      {"not JSON", "{resume_from", "[resume] parse reboot-state.json: ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const auto runs_before = emitted("setup-run-all").size();
    const auto panels_before = emitted("setup-panel-show").size();
    const auto evals_before = recorder_->calls_of("eval").size();
    write("reboot-state.json", c.text);
    after_reboot();
    // Holds for the unparsable row too: a bad record is consumed as well, so it cannot come up
    // again at the next start.
    EXPECT_FALSE(exists("reboot-state.json"));
    EXPECT_TRUE(logged(c.logged)) << log_text();
    const auto runs = emitted("setup-run-all");
    if (!c.run_all) {
      EXPECT_EQ(runs.size(), runs_before);
      EXPECT_EQ(emitted("setup-panel-show").size(), panels_before);
      continue;
    }
    ASSERT_EQ(runs.size(), runs_before + 1);
    EXPECT_EQ(runs.back().payload, *c.run_all);
    EXPECT_EQ(emitted("setup-panel-show").back().payload, json::object());
    const auto evals = recorder_->calls_of("eval");
    ASSERT_EQ(evals.size(), evals_before + 1);
    EXPECT_EQ(evals.back().label, "td");
    // The script tests for the function before calling it, so a page that has not defined it yet
    // is left alone.
    EXPECT_EQ(evals.back().script, "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true)");
  }

  // The last row's file is already gone, so this run covers a start without a reboot record, which
  // stays silent.
  clear_log();
  after_reboot();
  EXPECT_FALSE(logged("[resume]"));
}

}  // namespace
}  // namespace td::setup
