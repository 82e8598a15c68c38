// The verify-setup step, run by the set-up page's run-one-step command, against the real root
// helper and the cached test image: the real code-server on the host's loopback, the relay
// stand-in's unit, the editor extension stand-in, and small claude and velk-cli stand-ins this test
// installs (battery_machine.h). A healthy machine passes all ten checks; then one artefact at a time
// is broken, with the exact lines the step prints and the FAILED line it halts with. The machine
// name is the host's one: these run only from the ctest entry that holds the workspace machine
// lock, and never touch a Velk-Workspace that is not the test image's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "base/tasks.h"
#include "battery_machine.h"
#include "cloud/wslconfig_ledger.h"
#include "extension_standin.h"
#include "setup/cascade/step_runner.h"
#include "setup/gates/verification_battery.h"
#include "setup/setup.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/setup_steps.h"
#include "support/test_clock.h"
#include "core/setup/store/step_store.h"
#include "shell/recording_app_shell.h"
#include "step_lines.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/image/image_source.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/real_machine.h"
#include "workspace/test_runner.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::kCliAnswers;
using testing::kGolden;
using testing::kLayout;
using testing::kUser;
using testing::lines_of;
using ::testing::StartsWith;
using workspace::testing::as_root;
using workspace::testing::settle;

std::string failed_line(const std::string& names) {
  return "  ✗ 1 check(s) FAILED: " + names +
         ". Setup is NOT complete, HALTING (the catch-all gate; nothing self-reported its way past).";
}

class RealVerifySetup : public workspace::testing::RealMachine {
 protected:
  void SetUp() override {
    RealMachine::SetUp();
    if (IsSkipped()) return;
    local_.emplace("LOCALAPPDATA", (env().appdata().parent_path() / "local").string());
    ensure_booted();
    ASSERT_NO_FATAL_FAILURE(prepare());
    cloud::wslconfig_set_mirrored_kept_off(false);
    step_bodies().install(steps_.bodies());
  }
  void TearDown() override { local_.reset(); }

  // What set-up leaves behind in a healthy workspace, and the extension stand-in, once per machine.
  void prepare() {
    if (prepared_) return;
    ASSERT_TRUE(workspace::start_code_server(workspace::testing::new_test_runner(base::system_clock()), workspace::testing::system_waits()));
    const auto laid = testing::lay_battery_artefacts();
    ASSERT_TRUE(laid) << laid.error();
    // The work user's own home, as the real extension host runs commands there.
    const auto standin = testing::start_extension_standin("/home/velk");
    ASSERT_TRUE(standin) << standin.error();
    ASSERT_TRUE(code_server_answers());
    ASSERT_EQ(settle("curl -sf -o /dev/null -w '%{http_code}' http://127.0.0.1:8766/health", "200", 80), "200");
    prepared_ = true;
  }

  static bool code_server_answers() {
    for (int i = 0; i < 240; ++i) {
      if (workspace::code_server_http_liveness(workspace::kHttpProbeLimit) == workspace::HttpLiveness::alive) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // The set-up page's run-one-step command, which also records the outcome in the step store.
  StepResult run() {
    // As the command table asks a task command of the program's commands on the production waits:
    // awaited.
    const Commands commands = program_commands(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()), td::test::test_telemetry());
    const Answer answer = boost::asio::co_spawn(base::task_executor(),
                                                commands.run("run_setup_step", {{"stepId", "verify-setup"}}, app_),
                                                boost::asio::use_future)
                              .get();
    const auto stored = step_state_snapshot("verify-setup");
    EXPECT_TRUE(stored);
    if (!answer) {
      EXPECT_EQ(stored ? stored->status : StepStatus::pending, StepStatus::failed);
      return std::unexpected(answer.error());
    }
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["step_id"], "verify-setup");
    EXPECT_EQ(stored ? stored->status : StepStatus::pending, StepStatus::done);
    return (*answer)["output"].get<std::string>();
  }

  // The networking ledger's folder.
  std::optional<workspace::testing::ScopedEnv> local_;
  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  const SetupSteps steps_{{.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state}};
  base::ScopedInstall<StepBodies> bodies_{step_bodies(), [](StepBodies&) {}};
  static inline bool prepared_ = false;
};

TEST_F(RealVerifySetup, AHealthyWorkspacePassesEveryCheck) {
  const auto started = std::chrono::steady_clock::now();
  const StepResult result = run();
  std::printf("[ figures  ] verify-setup on a healthy workspace: %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_TRUE(result) << result.error() << "\n" << env().log();
  EXPECT_THAT(lines_of(*result), ElementsAreArray(testing::healthy_battery_lines()));
}

// One artefact broken at a time, then put back: the check's own line and the FAILED line that
// names only it.
TEST_F(RealVerifySetup, EachBrokenArtefactHaltsWithItsOwnLine) {
  struct Case {
    std::string label;
    std::string do_break;
    std::string line;
    std::string failed;
    std::string mend;
  };
  const std::string ferrin = std::string(kCliAnswers) + "/ferrin";
  const std::string mend_ferrin = fmt::format("printf '%s\\n' '{}' >{}", kUser, ferrin);
  const std::vector<Case> cases = {
      {"no claude", "mv /usr/local/bin/claude /usr/local/bin/claude.off",
       "  ✗ claude-cli: timeout: failed to run command ‘claude’: No such f", "claude-cli",
       "mv /usr/local/bin/claude.off /usr/local/bin/claude"},
      {"relay stopped", "systemctl stop velk-relay.service", "  ✗ relay: velk-bridge-cli relay :8766", "relay",
       "systemctl start velk-relay.service"},
      {"golden file empty", fmt::format(": >{}", kGolden),
       fmt::format("  ✗ machine-exec+golden: execs=true golden='' (current from v27; pin {})",
                   workspace::tarball_version()),
       "machine-exec+golden", fmt::format("echo v28 >{}", kGolden)},
      {"golden v26", fmt::format("echo v26 >{}", kGolden),
       fmt::format("  ✗ machine-exec+golden: execs=true golden='v26' (current from v27; pin {})",
                   workspace::tarball_version()),
       "machine-exec+golden", fmt::format("echo v28 >{}", kGolden)},
      {"velk-cli says error", fmt::format("printf '%s\\n' '{{\"error\": \"session expired\"}}' >{}", ferrin),
       "  ✗ velk-cli-ferrin: {\"error\": \"session expired\"}", "velk-cli-ferrin", mend_ferrin},
      {"velk-cli says 401", fmt::format("printf '%s\\n' 'HTTP 401 Unauthorized' >{}", ferrin),
       "  ✗ velk-cli-ferrin: HTTP 401 Unauthorized", "velk-cli-ferrin", mend_ferrin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(as_root(c.do_break));
    const StepResult result = run();
    ASSERT_TRUE(as_root(c.mend));
    if (c.label == "relay stopped") {
      ASSERT_EQ(settle("curl -sf -o /dev/null -w '%{http_code}' http://127.0.0.1:8766/health", "200", 80), "200");
    }
    ASSERT_FALSE(result) << *result;
    const auto lines = lines_of(result.error());
    EXPECT_THAT(lines, Contains(c.line)) << result.error();
    EXPECT_EQ(lines.back(), failed_line(c.failed)) << result.error();
    const bool network = c.failed == "velk-cli-ferrin";
    // A network check is healed once and probed; the others are not.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "  · the workspace cannot reach Tessaren: healing the network before giving up…"),
              network ? 1 : 0);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  probe: net="); }),
        network ? 1 : 0)
        << result.error();
  }

  // The image's own pinned tag counts as current whatever its number; an export removed is written
  // back by the battery itself, which says so in the application log.
  ASSERT_TRUE(as_root(fmt::format("echo {} >{}", workspace::tarball_version(), kGolden)));
  ASSERT_TRUE(as_root("sed -i '/^export VSCODE_PROXY_URI=/d' /home/velk/.bashrc"));
  const std::size_t at = env().log().size();
  const StepResult restored = run();
  ASSERT_TRUE(as_root(fmt::format("echo v28 >{}", kGolden)));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_THAT(lines_of(*restored),
              Contains(fmt::format("  ✓ machine-exec+golden: execs=true golden='{0}' (current from "
                                   "v27; pin {0})",
                                   workspace::tarball_version())));
  EXPECT_THAT(lines_of(*restored), Contains("  ✓ workspace-env: 4/4 exports in ~/.bashrc"));
  EXPECT_NE(env().log().find("[env] verify-setup: ~/.bashrc was missing [VSCODE_PROXY_URI (HOME=/home/velk)]; rewrote "
                             "the exports (Ok(4)), now 4/4, still missing []",
                             at),
            std::string::npos)
      << env().log().substr(at);
  EXPECT_EQ(as_root("grep -c '^export VSCODE_PROXY_URI=' /home/velk/.bashrc").value_or(""), "1\n");
  ASSERT_TRUE(code_server_answers());
}

// Mirrored networking kept off: the network checks are excused, never healed, and set-up completes
// with the warning; the permission row's absence is shown and never fails the step.
TEST_F(RealVerifySetup, KeptOffExcusesTheNetworkChecksAndTheBypassRowIsTheUsersChoice) {
  cloud::wslconfig_set_mirrored_kept_off(true);
  const std::string ferrin = std::string(kCliAnswers) + "/ferrin";
  ASSERT_TRUE(as_root(fmt::format("printf '%s\\n' '{{\"error\": \"unreachable\"}}' >{}", ferrin)));
  ASSERT_TRUE(as_root("mv /home/velk/.local/share/code-server/User/settings.json /tmp/settings.json.off"));
  const StepResult result = run();
  ASSERT_TRUE(as_root(fmt::format("printf '%s\\n' '{}' >{}", kUser, ferrin)));
  ASSERT_TRUE(as_root("mv /tmp/settings.json.off /home/velk/.local/share/code-server/User/settings.json"));
  cloud::wslconfig_set_mirrored_kept_off(false);

  ASSERT_TRUE(result) << result.error();
  const auto lines = lines_of(*result);
  EXPECT_THAT(lines, Contains("  ⚠ velk-cli-ferrin: {\"error\": \"unreachable\"} (needs mirrored networking, which you "
                              "chose to keep off)"));
  EXPECT_THAT(lines, Contains("  ✓ bypass-row: claudeCode.allowDangerouslySkipPermissions not set: Claude asks before "
                              "it acts (the user's choice)"));
  EXPECT_EQ(lines.back(),
            "  ⚠ setup is complete with mirrored networking off, as you chose: velk-cli-ferrin cannot work until it is "
            "on, and your AIs cannot finish signing in (the copy/paste code sign-in may still work).");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("  · the workspace"); }),
            0);
}

}  // namespace
}  // namespace td::setup
