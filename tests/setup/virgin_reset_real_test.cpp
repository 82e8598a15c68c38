// The workspace reset against the real root helper and the cached test image: a confirmed reset
// archives the work user's home and removes the machine; with the machine refusing commands (a
// helper stand-in that passes everything else to the real helper) the machine stays. The machine
// name is the host's one: these run only from the ctest entry that holds the workspace machine
// lock, and never touch a Velk-Workspace that is not the test image's.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/child_process.h"
#include "setup/cascade/virgin_reset.h"
#include "base/tasks.h"
#include "shell/recording_app_shell.h"
#include "fresh_machine.h"
#include "reset_machine.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/workspace_import.h"
#include "workspace/image_server.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/held_children.h"
#include "core/workspace/exec/service_timing.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using workspace::testing::kTree;
using workspace::testing::run_argv;

using testing::run_reset;
using testing::run_reset_wsl;

class RealVirginReset : public testing::FreshMachineTest {
 protected:
  // Imports and boots the test image, and leaves a marker in the work user's home.
  void boot_with_marker() {
    ASSERT_NO_FATAL_FAILURE(boot());
    auto marked = workspace::dexec("echo reset-test > /home/velk/reset-marker.txt");
    ASSERT_TRUE(marked) << marked.error();
    workspace::reset_machine_queries();
  }

  bool present(const std::string& name) { return fs::exists(config() / name); }
  nlohmann::json progress() {
    return nlohmann::json::parse(workspace::testing::read_file(config() / "virgin-reset-progress.json"));
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
};

TEST_F(RealVirginReset, ArchivesTheHomeAndRemovesTheMachine) {
  ASSERT_NO_FATAL_FAILURE(boot_with_marker());
  fs::create_directories(config());
  workspace::testing::write_file(config() / "setup-steps-wsl.json", "{}");
  workspace::testing::write_file(config() / "tessaren-session.txt", "session");

  const auto started = std::chrono::steady_clock::now();
  const auto result = run_reset_wsl(app_, {{"confirmed_destructive", true}});
  std::printf("[ figures  ] reset of the test machine (home archive, stop, removal): %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  ASSERT_TRUE(result.has_value()) << result.error() << "\n" << download_->env().log();
  EXPECT_EQ(progress()["current_step"], "complete");
  EXPECT_FALSE(present("setup-steps-wsl.json"));
  EXPECT_TRUE(present("tessaren-session.txt"));
  workspace::reset_machine_queries();
  EXPECT_EQ(workspace::distro_registered().value_or(true), false);
  EXPECT_FALSE(fs::exists(kTree));

  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(workspace::backup_dir_path())) {
    if (entry.path().filename().string().starts_with("Velk-Workspace-home-reset-")) archives.push_back(entry.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(fs::status(archives[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto listing = run_argv({"tar", "xzOf", archives[0].string(), "velk/reset-marker.txt"});
  EXPECT_EQ(listing.out, "reset-test\n") << listing.err;
}

TEST_F(RealVirginReset, MachineRefusingCommandsIsKept) {
  ASSERT_NO_FATAL_FAILURE(boot_with_marker());
  // Everything but a command inside the machine goes to the real helper.
  const fs::path standin = download_->env().root() / "refusing-helper";
  workspace::testing::write_file(standin, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in bash|sh|tar) "
                                          "echo 'exec refused by the test' >&2; exit 1;; esac; done\n"
                                          "exec " + kRealHelper + " \"$@\"\n");
  fs::permissions(standin, fs::perms::owner_all);
  helper_.reset();
  helper_.emplace("TESSAREN_WSL_HELPER", standin.string());
  reset_state();

  const auto result = run_reset(app_, {{"confirmed_destructive", true}});

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::EndsWith("the workspace machine was NOT removed"));
  EXPECT_FALSE(present("wsl-rebuild-pending.flag"));
  EXPECT_TRUE(recorder_->calls_of("restart").empty());
  EXPECT_EQ(progress()["current_step"], "workspace");
  helper_.reset();
  helper_.emplace("TESSAREN_WSL_HELPER", kRealHelper);
  workspace::reset_machine_queries();
  EXPECT_EQ(workspace::distro_registered().value_or(false), true);
}

}  // namespace
}  // namespace td::setup
