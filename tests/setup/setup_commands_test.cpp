/*
 * Runs the setup commands by name, as a caller of the command table would, and checks their
 * answers along with the files and events they leave. The later tests go below the commands to
 * forward_wsl, which picks a step body by id from a table the test builds. Commands and steps run
 * on the task executor while the test's thread waits on a future. State passes between calls
 * through the fixture's files and the process-wide current step, so the order of writes and calls
 * within a test matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <future>

#include "base/module_info.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "setup/setup.h"
#include "setup/setup_commands.h"
#include "core/setup/store/step_store.h"
#include "setup_fixture.h"
#include "workspace/test_runner.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class SetupCommands : public SetupTest {
 protected:
  // As the command table asks a task command of the program's commands on the production waits:
  // awaited.
  Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    // The command table is a temporary that lives to the end of this full expression. As get() is
    // part of the same expression, the table is still there while the command runs; splitting the
    // statement would end its life too early.
    return boost::asio::co_spawn(base::task_executor(),
                                 program_commands(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()), td::test::test_telemetry()).run(std::string(name),
                                                                                          std::move(args), app_),
                                 boost::asio::use_future)
        .get();
  }
};

// Accepted states are stored as given and answer null. Matching is exact, so "Complete" is
// refused, and after "incomplete:" the phase must be one of the listed five, which also rules out
// an empty one.
TEST_F(SetupCommands, StoringTheStateText) {
  struct Case {
    std::string state;
    // Empty for a state that must be accepted.
    std::string error;
  };
  for (const Case& c : {
           Case{"incomplete:vscode", ""},
           Case{"complete", ""},
           Case{"never-run", ""},
           Case{"Complete", "Invalid state 'Complete'. Must be 'never-run', 'complete', or 'incomplete:{phase}'"},
           Case{"in-progress", "Invalid state 'in-progress'. Must be 'never-run', 'complete', or 'incomplete:{phase}'"},
           Case{"incomplete:windows",
                R"(Invalid phase 'windows'. Valid phases: ["docker", "platform", "auth-connectivity", "vscode", "claude"])"},
           Case{"incomplete:",
                R"(Invalid phase ''. Valid phases: ["docker", "platform", "auth-connectivity", "vscode", "claude"])"},
       }) {
    // Set again for each case, so that a refused state can be seen to leave the file as it was.
    write("setup-state.txt", "before");
    auto answer = call("set_setup_state", {{"state", c.state}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.state << ": " << answer.error();
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(read("setup-state.txt"), c.state);
    } else {
      ASSERT_FALSE(answer) << c.state;
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(read("setup-state.txt"), "before");
    }
  }
  EXPECT_NE(log_text().find("[setup] State set to: incomplete:vscode"), std::string::npos);
}

TEST_F(SetupCommands, StateIsDerivedNotRead) {
  // The stored text says complete, yet the answer stays never-run until the step records are
  // written below.
  ASSERT_TRUE(call("set_setup_state", {{"state", "complete"}}));
  EXPECT_EQ(*call("get_setup_state"), "never-run");
  write_json("setup-steps-workspace.json", all_done());
  write("setup-diagnostics.flag", "");
  write("setup-ever-completed.json", R"({"completed_at_ms":1,"notified_ids":[]})");
  EXPECT_EQ(*call("get_setup_state"), "complete");
  // Asked twice on purpose: the toast count of one below shows that the second answer does not
  // announce completion again.
  EXPECT_EQ(*call("get_setup_state"), "complete");
  EXPECT_EQ(emitted("td-toast").size(), 1u);
}

TEST_F(SetupCommands, ListsAndSmallAnswers) {
  auto rows = call("get_setup_steps");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 8u);
  // Compared as text, so the order of the keys is checked too. The start and the end are pinned,
  // while the description between them is free to change.
  EXPECT_TRUE((*rows)[0].dump().starts_with(R"({"id":"ensure-workspace","label":"Ensure workspace runtime","description":)"));
  EXPECT_TRUE((*rows)[0].dump().ends_with(
      R"("can_rollback":true,"state":{"status":"pending","output":"","percent":0.0,"attempts":0,"max_attempts":3},"phase":"Building your workspace, the Linux computer your AIs work in"})"));
  // With this flag present the list grows from 8 steps to 10.
  write("setup-diagnostics.flag", "");
  EXPECT_EQ(call("get_setup_steps")->size(), 10u);
  EXPECT_EQ(call("get_setup_phase_names")->size(), 23u);
  EXPECT_EQ(*call("first_run_intro_active"), false);
  EXPECT_EQ(*call("focus_signin_window"), false);
  // Answers null; its effect is the marker file read on the next line.
  EXPECT_TRUE(call("first_run_skip")->is_null());
  EXPECT_EQ(read("first-run-intro-done"), "1");
  EXPECT_EQ(*call("reset_install_steps"), nlohmann::ordered_json({{"ok", true}}));
  EXPECT_EQ(*call("get_blocked_steps"), nlohmann::ordered_json::array());
  auto unknown = call("rollback_setup_step", {{"stepId", "ensure-wsl"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown step: ensure-wsl");
  // The reset starts from the id of the first row listed above.
  EXPECT_EQ(*call("rollback_all_install_steps"),
            nlohmann::ordered_json({{"ok", true}, {"reset_from", "ensure-workspace"}}));
}

// Runs one id through the dispatcher and waits for it. An exception from the coroutine would be
// rethrown here by get().
StepResult run(const StepTable& steps, shell::AppHandle app, std::string id) {
  return boost::asio::co_spawn(base::task_executor(), forward_wsl(steps, std::move(app), std::move(id)),
                               boost::asio::use_future)
      .get();
}

// Covers the ways an id can go: a step with a body, a body that fails, a sample id, a known step
// without a body, and an unknown id.
TEST_F(SetupCommands, RunnerDispatch) {
  std::vector<std::string> ran;
  std::mutex mutex;
  const StepTable steps = std::make_shared<const StepBodies>(StepBodies{
      .steps = {{"os-baseline", blocking_body([&](const shell::AppHandle& app, const std::string& id) -> StepResult {
                   WslStepLog log(id, app, base::system_clock());
                   log.log("os-baseline: checking");
                   // Bodies run through the executor, so the list they share is locked.
                   std::lock_guard lock(mutex);
                   ran.push_back(id);
                   return log.finish();
                 })},
                {"update-packages", blocking_body([&](const shell::AppHandle& app, const std::string& id) -> StepResult {
                   WslStepLog log(id, app, base::system_clock());
                   log.log("converging");
                   log.log("  ✗ failed HALTING");
                   // finish() gives the logged lines joined by line breaks, here handed back as
                   // the error.
                   return std::unexpected(log.finish());
                 })}},
      .sample_prompt = blocking_body([&](const shell::AppHandle&, const std::string& id) -> StepResult {
        std::lock_guard lock(mutex);
        ran.push_back(id);
        return "sample " + id;
      })});
  EXPECT_EQ(run(steps, app_, "os-baseline"), StepResult("os-baseline: checking"));
  EXPECT_EQ(run(steps, app_, "update-packages"), StepResult(std::unexpected("converging\n  ✗ failed HALTING")));
  // The prefix "thread-" with nothing after it is enough to reach the sample body, whereas
  // "thread" below is unknown.
  EXPECT_EQ(run(steps, app_, "thread-"), StepResult("sample thread-"));
  EXPECT_EQ(run(steps, app_, "thread-demo-1"), StepResult("sample thread-demo-1"));
  // A known step missing from the table has its own message, distinct from that for an unknown id.
  EXPECT_EQ(run(steps, app_, "verify-setup"), StepResult(std::unexpected("verify-setup: not available in this build")));
  for (const char* unknown : {"", "os-baseline ", "OS-Baseline", "thread", "ensure-wsl"}) {
    EXPECT_EQ(run(steps, app_, unknown), StepResult(std::unexpected(fmt::format("Unknown setup step: {}", unknown))));
  }
  // The unknown ids reached no body; update-packages did run but does not add itself to the list.
  EXPECT_EQ(ran, (std::vector<std::string>{"os-baseline", "thread-", "thread-demo-1"}));
  // Matches the three log() calls, one from os-baseline and two from update-packages; the sample
  // body opens no step log.
  EXPECT_EQ(emitted("install-step-progress").size(), 3u);
  // The failed body leaves its stored status at running, so a caller cannot read the outcome from
  // the store after this path alone.
  EXPECT_EQ(load_state().at("update-packages").status, StepStatus::running);
  EXPECT_EQ(base::current_setup_step(), "");
}

// Cancels a run while its body is blocked, using three promises: opened says the step has begun,
// release lets it go on, ended says it is finished with the test's locals.
TEST_F(SetupCommands, ADroppedRunLeavesNoCurrentStepBehind) {
  std::promise<void> opened;
  std::promise<void> release;
  std::promise<void> ended;
  std::shared_future<void> released = release.get_future().share();
  const StepTable steps = std::make_shared<const StepBodies>(StepBodies{
      .steps = {{"os-baseline", blocking_body([&, released](const shell::AppHandle& app, const std::string& id) -> StepResult {
                   // Declared outside the inner block so that the log is destroyed before ended is
                   // set, and the test cannot return while the log still exists.
                   StepResult result;
                   {
                     WslStepLog log(id, app, base::system_clock());
                     log.log("os-baseline: waiting");
                     opened.set_value();
                     released.wait();
                     result = log.finish();
                   }
                   ended.set_value();
                   return result;
                 })}}});
  // The coroutine and the emit below share this strand because a cancellation_signal is not
  // thread-safe.
  auto strand = boost::asio::make_strand(base::task_executor());
  boost::asio::cancellation_signal stop;
  auto run = boost::asio::co_spawn(strand, forward_wsl(steps, app_, "os-baseline"),
                                   boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(base::current_setup_step(), "os-baseline");
  // Terminal is the kind of cancellation a co_spawn coroutine accepts by default.
  boost::asio::post(strand, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
  // The run ends although the body is still blocked; the time limit turns a hang into a failure.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_THROW(run.get(), boost::system::system_error);
  // The body still waits, and its step is no longer the current one.
  EXPECT_EQ(base::current_setup_step(), "");
  release.set_value();
  // The body holds references to this test's locals, so the test waits for it before they go out
  // of scope.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace td::setup
