#pragma once

// The fixture of the tests that run the workspace services against the real root helper and the
// cached test image, whose code-server is the real one. The machine name is the host's one: these
// run only from ctest entries that hold the workspace machine lock, hold the host's machine lock
// (support/machine_lock.h) from before the first removal to after the last, so that no test run of
// another build tree stops, removes or re-imports the machine meanwhile, and never touch a
// Velk-Workspace that is not the test image's.

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/text.h"
#include "fake_tools.h"
#include "image_server.h"
#include "support/machine_lock.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "support/machine_editor_front.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/services/held_children.h"
#include "core/workspace/exec/service_timing.h"
#include "workspace/test_runner.h"

namespace td::workspace::testing {

using namespace std::chrono_literals;

inline const fs::path kTree = "/var/lib/machines/Velk-Workspace";
inline const fs::path kTestMarker = kTree / "etc/tessaren-test-image";

// The runner the real machine's commands go through in these tests, on the system clock.
inline ManagementRunner& machine_runner() {
  // One for the test program: the machine it drives is one too.
  static ManagementRunner& runner = new_test_runner(base::system_clock());
  return runner;
}

inline void reset_all() {
  reset_exec_gates();
  machine_runner().forget_notes();
  reset_machine_queries();
  reset_boot_log_shown();
}

inline base::ChildResult run_argv(std::vector<std::string> argv) {
  auto r = base::run({.argv = std::move(argv)}, 120s);
  return r ? *r : base::ChildResult{};
}

inline WslResult as_root(const std::string& command) {
  return machine_runner().run({"-d", std::string(kMachineName), "-u", "root", "--", "bash", "-c", command});
}
inline WslResult as_velk(const std::string& command) {
  return machine_runner().run({"-d", std::string(kMachineName), "-u", "velk", "--", "bash", "-c", command});
}

// Polls a command in the machine until its output (trimmed) is the wanted one; the last output.
inline std::string settle(const std::string& command, const std::string& wanted, int tries = 40) {
  std::string got;
  for (int i = 0; i < tries; ++i) {
    if (i) std::this_thread::sleep_for(250ms);
    auto r = as_root(command);
    got = r ? std::string(base::trim(*r)) : "(failed: " + r.error() + ")";
    if (got == wanted) break;
  }
  return got;
}

// Why the real-machine tests cannot run on this host (no systemd-container, no cached image, no
// namespaces), or none; `image` gets the cached image's path. Root is the caller's check.
inline std::optional<std::string> real_machine_missing(std::string& image) {
  if (!run_argv({"sh", "-c", "command -v systemd-nspawn && command -v machinectl"}).success())
    return "systemd-container is not installed";
  auto path = run_argv({TD_SOURCE_DIR "/tests/standins/workspace-image/build-image.sh", "--print-path"});
  image = path.out.substr(0, path.out.find('\n'));
  if (image.empty() || !fs::exists(image))
    return "no test workspace image at '" + image + "': the workspace_image test builds it";
  if (!run_argv({"unshare", "--mount", "--pid", "--fork", "true"}).success())
    return "this host cannot create mount/pid namespaces, so no machine can boot";
  return std::nullopt;
}

// A Velk-Workspace that is not the test image's: the tests never touch it.
inline bool host_has_own_machine() {
  return (fs::exists(kTree) && !fs::exists(kTestMarker)) || fs::exists(kTree.string() + ".raw");
}

// The test image runs no editor extension by default: commands go to the helper without waiting
// for it.
inline void use_short_extension_waits() {
  ExtensionSettings extension = *extension_settings().get();
  extension.route_wait_min = extension.route_wait_max = 200ms;
  extension_settings().install(extension);
}

// Only a machine made from the test image is ever removed.
inline void remove_test_machine() {
  end_held_children();
  code_server_child().clear();
  if (!fs::exists(kTree) || fs::exists(kTestMarker)) {
    auto r = machine_runner().run_timeout({"--unregister", std::string(kMachineName)}, 120s);
    EXPECT_TRUE(r) << r.error();
  }
}

// The set-up's narrated boot into `out`, with nothing of the services injected.
inline std::expected<ContainerStatus, std::string> logged_boot(std::string& out) {
  // The editor port is the program's front, which its set-up callback starts; here the test's own.
  td::test::ensure_editor_front();
  LoggedBootOptions options;
  // The host is prepared by the helper tests' set-up; this run never asks for a password.
  options.prep.privilege_runner = "td-no-such-pkexec";
  const WslDistroRuntime runtime(system_waits(), machine_runner());
  auto booted = runtime.setup_and_start_logged([&](const std::string& l) { out += l + "\n"; },
                                               [](double, const std::string&) {}, options);
  if (!booted) return std::unexpected(std::move(booted.error().text));
  return std::move(*booted);
}

class RealMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("TD_REAL_SERVICES_TESTS")) return;
    if (::geteuid() != 0) return;
    if (real_machine_missing(image_)) return;
    lock_ = new td::test::MachineLock();
    if (host_has_own_machine()) {
      delete lock_;
      lock_ = nullptr;
      return;
    }
    reset_all();
    use_short_extension_waits();
    download_ = new DownloadEnv(image_);
    helper_ = new ScopedEnv("TESSAREN_WSL_HELPER", TD_BINARY_DIR "/src/helper/tessaren-workspace");
    remove_test_machine();
    td::test::ensure_editor_front();
    armed_ = true;
  }
  static void TearDownTestSuite() {
    if (armed_) remove_test_machine();
    delete helper_;
    delete download_;
    extension_settings().reset();
    helper_ = nullptr;
    download_ = nullptr;
    armed_ = false;
    reset_all();
    delete lock_;  // last: the machine is gone by now
    lock_ = nullptr;
  }

  void SetUp() override {
    if (!armed_) {
      GTEST_SKIP() << "needs root, systemd-container, the test workspace image (the workspace_image test builds "
                      "it), namespaces and TD_REAL_SERVICES_TESTS (the workspace_services_real_machine entry)";
    }
  }

  static WorkspaceEnv& env() { return download_->env(); }

  void ensure_booted() {
    if (distro_listed_running() == std::optional<bool>(true) && fs::exists(kTestMarker)) return;
    std::string out;
    auto booted = logged_boot(out);
    ASSERT_TRUE(booted) << booted.error() << "\n" << out;
  }

  static inline std::string image_;
  static inline DownloadEnv* download_ = nullptr;
  static inline ScopedEnv* helper_ = nullptr;
  static inline bool armed_ = false;
  static inline td::test::MachineLock* lock_ = nullptr;
};

}  // namespace td::workspace::testing
