// The prompt's path reaches the editor extension through the program's one settings object, which
// the wiring hands to the delivery's wake, its extension client and its session scripts' runner:
// settings a caller later puts in the extension_settings() slot change none of them.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/inject/delivery.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/clock.h"
#include "base/slot.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "entry/extension_owners.h"
#include "entry/inject_owners.h"
#include "entry/loopback_listener.h"
#include "entry/services.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"

namespace td::entry {
namespace {

using namespace std::chrono_literals;

// Two different ports nobody listens on: bound together for a moment, then let go.
std::pair<std::uint16_t, std::uint16_t> unused_ports() {
  const testing::Listener first;
  const testing::Listener second;
  return {first.port, second.port};
}

class ProgramSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's settings read the rig's port from the environment when they are made, on the
    // first use, which in this test's own process comes after this.
    ASSERT_EQ(::setenv("TD_TEST_EXTENSION_PORTS", std::to_string(program_port_).c_str(), 1), 0);
    install_services();
    ASSERT_EQ(program_extension_settings().candidates, std::vector<std::uint16_t>{program_port_})
        << "the program's settings were made before this test named its port";
    // Far from the system clock, so that whatever was read on it shows.
    slot_clock_.advance(std::chrono::hours(100'000));
    slot_clock_.set_wall(base::WallTime(std::chrono::hours(1'000'000)));
  }
  void TearDown() override {
    ::unsetenv("TD_TEST_EXTENSION_PORTS");
    workspace::reset_editor_wake();
    workspace::reset_exec_gates();
    workspace::clear_velk_vscode_port_cache();
  }

  // Settings someone puts in the slot after the wiring: another port and a clock of their own.
  base::ScopedInstall<workspace::ExtensionSettings> later_settings() {
    return base::ScopedInstall<workspace::ExtensionSettings>(
        workspace::extension_settings(), [this](workspace::ExtensionSettings& settings) {
          settings.candidates = {slot_port_};
          settings.clock = &slot_clock_;
        });
  }

  const std::pair<std::uint16_t, std::uint16_t> ports_ = unused_ports();
  const std::uint16_t program_port_ = ports_.first;
  const std::uint16_t slot_port_ = ports_.second;
  test::TestClock slot_clock_;
};

TEST_F(ProgramSettings, TheSlotHoldsTheProgramsOneSettingsObject) {
  EXPECT_EQ(workspace::extension_settings().get().get(), &program_extension_settings());
  EXPECT_TRUE(program_extension_settings().workbench_host_query);
  EXPECT_EQ(program_extension_settings().clock, &base::system_clock());
}

TEST_F(ProgramSettings, TheDeliverysExtensionClientLooksUpThePortOnlyTheProgramsSettingsName) {
  const auto later = later_settings();
  workspace::clear_velk_vscode_port_cache();
  // No host answers either port: each lookup falls back to its settings' first candidate.
  EXPECT_EQ(delivery_owner().extension().port(), program_port_);
  workspace::clear_velk_vscode_port_cache();
  EXPECT_EQ(workspace::velk_vscode_port(), slot_port_);
  EXPECT_EQ(delivery_owner().extension().peers(), program_extension_settings().peers);
}

TEST_F(ProgramSettings, TheDeliverysWakeHoldsTheWebViewsOnTheProgramsClock) {
  const auto later = later_settings();
  workspace::reset_editor_wake();
  const std::uint64_t before = base::system_clock().unix_ms();
  program_wake_editor(60);
  const std::uint64_t until = workspace::webview_hold_until_ms();
  EXPECT_GE(until, before + 60'000);
  EXPECT_LT(until, slot_clock_.unix_ms());
}

// An editor command sent through the delivery's client tries the port the program's settings name,
// and its way round through the workspace goes by those settings too.
TEST_F(ProgramSettings, TheDeliverysClientSendsEditorCommandsToTheProgramsPort) {
  const testing_support::TempDir dir;
  const testing_support::ScopedEnv log("TD_LOG_PATH", (dir.path() / "td.log").string());
  const auto later = later_settings();
  workspace::clear_velk_vscode_port_cache();
  workspace::reset_exec_gates();
  // The extension answered earlier in this run: the way round ends without the root helper.
  workspace::set_editor_exec_ever_ok();
  const auto sent = delivery_owner().extension().command("workbench.action.files.save", std::nullopt, false);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), workspace::kNoFallbackText);
  const std::string text = testing_support::read_text(dir.path() / "td.log");
  EXPECT_NE(text.find(fmt::format("[vscode-command] direct POST to :{} failed", program_port_)), std::string::npos)
      << text;
  EXPECT_EQ(text.find(fmt::format(":{}", slot_port_)), std::string::npos) << text;
}

// Once the extension has answered in this run, a silent one is not replaced by the root helper:
// the runner's execs ask the program's port at once, and record their verdict on its clock.
TEST_F(ProgramSettings, TheProgramsScriptRunnerReachesTheExtensionThroughTheProgramsSettings) {
  const auto later = later_settings();
  const ai::SessionScriptRunner runner = program_session_scripts();
  // The owners are handed the same: the delivery's.
  const ai::SessionScriptRunner& handed = delivery_owner().scripts();
  struct Case {
    const char* name;
    std::function<workspace::ExecResult()> run;
  };
  const std::vector<Case> cases{
      {"exec", [&] { return runner.exec("true"); }},
      {"exec_streamed", [&] { return runner.exec_streamed("true", 5s); }},
      {"the delivery's exec", [&] { return handed.exec("true"); }},
      {"the delivery's exec_streamed", [&] { return handed.exec_streamed("true", 5s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace::reset_exec_gates();
    workspace::set_editor_exec_ever_ok();
    const base::TimePoint before = base::system_clock().now();
    const workspace::ExecResult result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), workspace::kNoFallbackText);
    const auto verdict = workspace::editor_exec_ok();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_FALSE(verdict->ok);
    EXPECT_GE(verdict->at, before);
    EXPECT_LT(verdict->at, slot_clock_.now());
  }
}

}  // namespace
}  // namespace td::entry
