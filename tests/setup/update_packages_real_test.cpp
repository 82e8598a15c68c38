// The update-packages step against the real root helper and the cached test image, whose velk-wiki
// stand-in keeps a registry in /etc/velk-wiki-registry: a thin image installs the toolchain and
// runs the postinstall itself, a newer registry version is converged with its postinstall, and an
// unreachable registry halts the gate. The machine name is the host's one: these run only from the
// ctest entry that holds the workspace machine lock, and never touch a Velk-Workspace that is not
// the test image's.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "workspace/test_runner.h"
#include "base/text.h"
#include "setup/steps/setup_steps.h"
#include "setup/steps/update_packages.h"
#include "step_lines.h"
#include "shell/recording_app_shell.h"
#include "fresh_machine.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image_server.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/services/held_children.h"
#include "core/workspace/exec/service_timing.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using workspace::testing::run_argv;

using testing::lines_of;

class RealUpdatePackages : public testing::FreshMachineTest {
 protected:
  void SetUp() override {
    FreshMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    // Nothing answers the tier check: a closed loopback port, so it fails at once.
    fs::create_directories(download_->env().appdata());
    workspace::testing::write_file(download_->env().appdata() / "wiki.json", R"({"base": "https://127.0.0.1:9"})");
    ASSERT_NO_FATAL_FAILURE(boot());
  }

  static void as_root(const std::string& command) {
    auto r =
        workspace::program_runner().run({"-d", std::string(workspace::kMachineName), "-u", "root", "--", "bash", "-c", command});
    ASSERT_TRUE(r) << r.error();
  }
  static void publish(const std::string& version) {
    as_root("mkdir -p /etc/velk-wiki-registry/velk && echo " + version +
            " > /etc/velk-wiki-registry/velk/tessaren-bootstrap");
  }

  std::pair<bool, std::vector<std::string>> run_step(const char* what) {
    const auto started = std::chrono::steady_clock::now();
    const StepResult result = update_packages(steps_, app_);
    std::printf("[ figures  ] update-packages, %s: %.1f s\n", what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return {result.has_value(), lines_of(result ? *result : result.error())};
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  // The registry's waits are short, and real: the machine is real.
  SetupSteps steps_{{.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state},
                    {.update_packages = {.registry_waits = {10ms, 10ms, 10ms}}}};
};

TEST_F(RealUpdatePackages, AThinImageConvergesThenFollowsTheRegistryAndHaltsWithoutIt) {
  publish("2.0.0");

  // The image has no modules folder: the whole toolchain comes first, then the postinstall the
  // package tool never ran.
  auto [ok, lines] = run_step("thin image");
  ASSERT_TRUE(ok) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, Contains(HasSubstr("first run on a thin image")));
  EXPECT_THAT(lines, Contains("    installed velk/tessaren-windows-bootstrap@1.0.0"));
  EXPECT_THAT(lines, Contains("  tessaren-bootstrap 2.0.0 is already the registry's latest: the full pkg update walk "
                              "is skipped (nothing to converge)."));
  EXPECT_THAT(lines, Contains(HasSubstr("  ⚠ skills not deployed (count=0, tessaren-setup-steps present=false)")));
  EXPECT_THAT(lines, Contains("    deployed 32 skills"));
  EXPECT_EQ(lines.back(), "  ✓ converged: velk/tessaren-bootstrap 2.0.0 == registry latest; 32 skills deployed "
                          "(tessaren-setup-steps sentinel present).");

  // A newer version published: the update brings it and its postinstall runs.
  publish("2.1.0");
  std::tie(ok, lines) = run_step("newer version published");
  ASSERT_TRUE(ok) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, Contains("  installed velk/tessaren-bootstrap BEFORE: 2.0.0"));
  EXPECT_THAT(lines, Contains("    installed velk/tessaren-bootstrap@2.1.0"));
  EXPECT_THAT(lines, Contains("  registry latest: 2.1.0 | installed after update: 2.1.0"));
  EXPECT_THAT(lines, Contains(HasSubstr("  tessaren-bootstrap updated 2.0.0 → 2.1.0, running its postinstall")));
  EXPECT_THAT(lines.back(), HasSubstr("✓ converged: velk/tessaren-bootstrap 2.1.0 == registry latest"));

  // The registry out of reach: the gate halts after its retries.
  as_root("touch /etc/velk-wiki-fail");
  std::tie(ok, lines) = run_step("registry unreachable");
  EXPECT_FALSE(ok);
  EXPECT_THAT(lines, Contains("  registry latest: (unreachable) | installed after update: 2.1.0"));
  EXPECT_EQ(lines.back(), "  ✗ could not read the registry's latest velk/tessaren-bootstrap version after 4 attempts "
                          "over ~90s: genuinely unreachable, cannot verify convergence. HALTING (this step is a "
                          "gate).");
}

}  // namespace
}  // namespace td::setup
