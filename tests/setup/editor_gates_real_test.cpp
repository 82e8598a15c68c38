// The editor gates and the code-server steps against the real root helper and the cached test
// image: the narrated boot into a step's log, the editor extension stand-in run by its unit in the
// machine (attached, then detached), code-server's own listener and signature, and the xz check.
// The machine name is the host's one: these run only from the ctest entry that holds the
// workspace machine lock, and never touch a Velk-Workspace that is not the test image's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "setup/gates/editor_gates.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/setup_steps.h"
#include "shell/recording_app_shell.h"
#include "extension_standin.h"
#include "workspace/real_machine.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using workspace::testing::as_root;
using workspace::testing::settle;

class RealEditorGates : public workspace::testing::RealMachine {
 protected:
  // Boots the machine through the gate, narrated into a step's log, unless it runs already.
  void boot() {
    if (workspace::distro_listed_running() == std::optional<bool>(true) && std::filesystem::exists(workspace::testing::kTestMarker))
      return;
    WslStepLog log("ensure-workspace", app_, base::system_clock());
    workspace::LoggedBootOptions options;
    // The host is prepared by the helper tests' set-up; this run never asks for a password.
    options.prep.privilege_runner = "td-no-such-pkexec";
    const auto booted = start_workspace_logged(log, workspace::WslDistroRuntime(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock())), options);
    const std::string text = log.finish();
    ASSERT_TRUE(booted) << booted.error() << "\n" << text;
    EXPECT_NE(text.find("  ✓ workspace runtime answers"), std::string::npos) << text;
    EXPECT_FALSE(recorder_->calls_of("emit").empty());
  }

  // Starts the stand-in through its unit and waits until its /health says what it was told.
  void start_standin(bool detached) {
    const auto started = testing::start_extension_standin("/home/velk/.cache/velk-standin", detached);
    ASSERT_TRUE(started) << started.error();
  }

  std::size_t reloads() const {
    std::size_t n = 0;
    for (const auto& call : recorder_->calls_of("emit")) n += call.event == "reload-vscode-iframe";
    return n;
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  // The real machine on the real clock.
  const td::setup::EditorGates gates_{{.clock = base::system_clock()}};
};

TEST_F(RealEditorGates, TheExtensionsApiAnswersAtOnceAndADetachedOneNever) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NO_FATAL_FAILURE(start_standin(false));
  EXPECT_TRUE(gates_.ensure_editor_api_live(app_));
  EXPECT_EQ(reloads(), 0u);

  ASSERT_NO_FATAL_FAILURE(start_standin(true));
  int probes = 0;
  // The real workspace commands, the probes counted.
  workspace::MachineExec counted;
  counted.dexec = [&probes, real = counted.dexec](const std::string& command) {
    if (command == kEditorProbeScript) ++probes;
    return real(command);
  };
  const td::setup::EditorGates short_budget({.clock = base::system_clock(), .exec = counted},
                                            {.reprobe_pause = 200ms, .reprobe_budget = 3});
  EXPECT_FALSE(short_budget.ensure_editor_api_live(app_));
  EXPECT_EQ(probes, 4);
  EXPECT_EQ(reloads(), 1u);

  // Back to what a later test expects of the machine.
  ASSERT_NO_FATAL_FAILURE(start_standin(false));
}

TEST_F(RealEditorGates, WaitCodeserverFindsTheRealCodeServerAndOsBaselineItsXz) {
  ASSERT_NO_FATAL_FAILURE(boot());
  const SetupSteps steps({.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state});
  const StepResult waited = wait_codeserver(steps, app_);
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_NE(waited->find("Waiting for code-server on TCP 127.0.0.1:7380 (timeout 120s)..."), std::string::npos);
  EXPECT_NE(waited->find("  ✓ code-server accepted TCP after "), std::string::npos) << *waited;
  EXPECT_TRUE(waited->ends_with("  ✓ signature check: the listener is code-server (/healthz)")) << *waited;

  // No environment refresh restarted code-server in this process: nothing to wait for.
  WslStepLog log("activate-editor", app_, base::system_clock());
  gates_.wait_code_server_after_restart(log);
  EXPECT_TRUE(log.lines().empty());

  // The test image carries no xz: a stand-in on the path stands for the package, so no package
  // manager (and no network) is needed.
  const auto placed = as_root("printf '#!/bin/sh\\nexit 0\\n' >/usr/local/bin/xz && chmod 755 /usr/local/bin/xz");
  ASSERT_TRUE(placed) << placed.error();
  const StepResult baseline = os_baseline(steps, app_);
  as_root("rm -f /usr/local/bin/xz");
  ASSERT_TRUE(baseline) << baseline.error();
  EXPECT_TRUE(baseline->ends_with("  xz-utils (packages that unpack .tar.xz runtimes need it): present")) << *baseline;
}

}  // namespace
}  // namespace td::setup
