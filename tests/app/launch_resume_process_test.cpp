// The launch-time set-up resume and the trigger watcher in the real program under a display, with
// the scripted cascade steps of the test runner.

#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/requirement.h"

namespace td::app {
namespace {

using testing_support::AppHome;
using testing_support::AppProcess;
using json = nlohmann::json;

class LaunchResumeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    }
  }
  std::string log_of(const AppHome& home) { return testing_support::read_text(home.log()); }
  // As the control API writes a trigger: whole, through a rename.
  void place_trigger(const AppHome& home, const json& trigger) {
    const auto temp = home.config() / "setup-trigger-backend.json.tmp";
    std::ofstream(temp) << trigger.dump();
    std::filesystem::rename(temp, home.config() / "setup-trigger-backend.json");
  }
};

TEST_F(LaunchResumeProcess, AFreshHomeRunsTheCascadeAboutFiveSecondsAfterStart) {
  AppHome home;
  AppProcess app(home, {}, {{"TD_TEST_STEP_BODY", "cascade"}, {"TD_TEST_LAUNCH_RESUME_MS", "5000"}});
  ASSERT_TRUE(home.wait_for("[app] Setup callback entered")) << log_of(home);
  const auto entered = std::chrono::steady_clock::now();
  ASSERT_TRUE(home.wait_for("[setup-trigger] backend poller armed (")) << log_of(home);

  // Triggers the watcher must drop or refuse, while the resume waits.
  place_trigger(home, {{"action", "run_all"}, {"ts", std::time(nullptr) - 300}});
  ASSERT_TRUE(home.wait_for("[wsl-trigger] DROPPING stale trigger action='run_all' (queued 30", 1,
                            std::chrono::seconds(2)))
      << log_of(home);
  place_trigger(home, {{"action", "virgin_reset"}, {"options", json::object()}});
  ASSERT_TRUE(home.wait_for("[wsl-trigger] virgin_reset_wsl finished: Err(\"virgin_reset refused: missing "
                            "confirmed_destructive:true\")"))
      << log_of(home);
  EXPECT_FALSE(std::filesystem::exists(home.config() / "wsl-rebuild-pending.flag"));

  ASSERT_TRUE(home.wait_for("[machine-startup] state=never-run → auto-running setup cascade (force=false)"))
      << log_of(home);
  const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - entered).count();
  std::printf("[figure] launch-time resume began %.2f s after the set-up callback\n", after);
  EXPECT_GE(after, 4.5);
  ASSERT_TRUE(home.wait_for("[machine-startup] auto-run setup run finished: Ok(")) << log_of(home);
}

TEST_F(LaunchResumeProcess, ACompleteStoreDoesNotRunSetUp) {
  AppHome home;
  json store = json::object();
  for (const char* id : {"ensure-workspace", "wait-codeserver", "os-baseline", "ensure-velk-bridge-cli", "test-relay",
                         "activate-editor", "verify-setup", "open-welcome"}) {
    store[id] = {{"status", "done"}, {"output", "ok"}};
  }
  std::ofstream(home.config() / "setup-steps-workspace.json") << store.dump();
  AppProcess app(home, {}, {{"TD_TEST_STEP_BODY", "cascade"}, {"TD_TEST_LAUNCH_RESUME_MS", "5000"}});
  ASSERT_TRUE(home.wait_for("[machine-startup] state=complete → not auto-running setup")) << log_of(home);
  EXPECT_EQ(home.count("auto-running setup cascade"), 0u);
}

}  // namespace
}  // namespace td::app
