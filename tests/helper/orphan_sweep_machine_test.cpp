// The launch sweep against the real workspace machine (the test image, booted by the tree's root
// helper): an extension host of the work user from before the launch, with two processes under
// it, is ended with them. Needs root, the test workspace image and a host that allows containers.

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "helper_runner.h"
#include "shell/recording_app_shell.h"
#include "support/machine_lock.h"
#include "support/requirement.h"
#include "webview/supervision/orphan_sweep.h"
#include "webview/supervision_test_support.h"

namespace td::webview {
namespace {

namespace fs = std::filesystem;
using helper::testing::kMachine;
using helper::testing::run_argv;
using helper::testing::run_helper;

const std::string kTree = "/var/lib/machines/Velk-Workspace";
const std::string kTestMarker = kTree + "/etc/tessaren-test-image";

class OrphanSweepInTheMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "the workspace machine tests need root";
    lock_.emplace();
    const auto image = run_argv({TD_SOURCE_DIR "/tests/standins/workspace-image/build-image.sh", "--print-path"}).out;
    image_ = image.substr(0, image.find('\n'));
    if (image_.empty() || !fs::exists(image_)) TD_REQUIREMENT_MISSING() << "no test workspace image (the workspace_image test builds it)";
    if ((fs::exists(kTree) && !fs::exists(kTestMarker)) || fs::exists(kTree + ".raw")) {
      GTEST_SKIP() << "this host has a Velk-Workspace of its own; the tests never touch it";
    }
    if (run_argv({"unshare", "--mount", "--pid", "--fork", "true"}).status != 0) {
      TD_REQUIREMENT_MISSING() << "this host cannot create mount/pid namespaces, so no machine can boot";
    }
    if (!fs::exists(kTestMarker)) {
      auto imported = run_helper({"--import", kMachine, "/unused", image_, "--version", "2"});
      ASSERT_EQ(imported.status, 0) << imported.err;
    }
    auto booted = run_helper({"-d", kMachine, "-u", "root", "--", "true"});
    ASSERT_EQ(booted.status, 0) << booted.err;
    armed_ = true;
    ::setenv("TESSAREN_WSL_HELPER", helper::testing::helper_script().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSAREN_WSL_HELPER");
    if (armed_) run_helper({"--terminate", kMachine});
  }

  helper::testing::Outcome as_velk(const std::string& script) {
    return run_helper({"-d", kMachine, "-u", "velk", "--", "bash", "-c", script});
  }
  void sweep(std::uint64_t cut) {
    boost::asio::co_spawn(base::task_executor(), sweep_.sweep_until_done(app_, kLaunchSweepReason, cut, 1),
                          boost::asio::use_future)
        .get();
  }

  std::optional<test::MachineLock> lock_;
  std::string image_;
  bool armed_ = false;
  test::LogFile log_;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  OrphanSweep sweep_{{.clock = base::system_clock()}};
};

TEST_F(OrphanSweepInTheMachine, AnExtensionHostFromBeforeTheLaunchEndsWithWhatRunsUnderIt) {
  sweep(unix_seconds_now(base::system_clock()) + 1);  // whatever an earlier run of the editor left behind
  const auto started = as_velk(
      "setsid bash -c 'sleep 1000 & sleep 1000 & wait' bootstrap-fork --type=extensionHost </dev/null >/dev/null 2>&1 & "
      "echo $!");
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string host = started.out.substr(0, started.out.find('\n'));
  ASSERT_FALSE(host.empty());
  // Both sleeps are up, and the host's start lies in an earlier second than the cut.
  for (int i = 0; i < 100 && as_velk("pgrep -c -x sleep").out != "2\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::size_t reloads_before = app_->calls_of("emit").size();
  sweep(unix_seconds_now(base::system_clock()));
  EXPECT_TRUE(log_.has("[orphans] at launch, extension hosts from before this Tessaren: ended 1 host(s) [" + host +
                       "] and 2 process(es) under them: sleep"))
      << log_.text();
  EXPECT_EQ(app_->calls_of("emit").size(), reloads_before + 1);
  EXPECT_EQ(as_velk("pgrep -f -- '--type=extension[H]ost'; pgrep -x sleep; true").out, "");

  // Nothing from before the cut left: "none", no line, no reload.
  const auto lines = log_.count("[orphans]");
  sweep(unix_seconds_now(base::system_clock()) + 1);
  EXPECT_EQ(log_.count("[orphans]"), lines);
  EXPECT_EQ(app_->calls_of("emit").size(), reloads_before + 1);
}

}  // namespace
}  // namespace td::webview
