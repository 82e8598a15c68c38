#pragma once

// The fixture of set-up's tests against the real root helper and the cached test image: each test
// starts without a machine (an earlier test's is removed) and ends by removing its own. The
// machine name is the host's one: these run only from ctest entries that set TD_REAL_CASCADE_TESTS
// and hold the workspace machine lock, and never touch a Velk-Workspace that is not the test
// image's.

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "workspace/real_machine.h"
#include "support/machine_lock.h"
#include "support/requirement.h"
#include "workspace/image/workspace_import.h"

#include "support/machine_editor_front.h"

namespace td::setup::testing {

class FreshMachineTest : public ::testing::Test {
 public:
  static void reset_state() {
    workspace::testing::reset_all();
    workspace::set_last_import_raw({});
  }

 protected:
  void SetUp() override {
    namespace wt = workspace::testing;
    if (!std::getenv("TD_REAL_CASCADE_TESTS")) GTEST_SKIP() << "run through the setup_*_real_machine ctest entries";
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "sudo -n runs the helper only for root here";
    lock_.emplace();
    std::string image;
    if (auto missing = wt::real_machine_missing(image)) TD_REQUIREMENT_MISSING() << *missing;
    if (wt::host_has_own_machine()) GTEST_SKIP() << "this host has a Velk-Workspace of its own; the tests never touch it";
    reset_state();
    wt::use_short_extension_waits();
    download_.emplace(image);
    helper_.emplace("TESSAREN_WSL_HELPER", kRealHelper);
    wt::remove_test_machine();
    // The editor port is the program's front, which its set-up callback starts; here the test's own.
    td::test::ensure_editor_front();
    armed_ = true;
  }

  void TearDown() override {
    if (armed_) workspace::testing::remove_test_machine();
    helper_.reset();
    download_.reset();
    workspace::extension_settings().reset();
    reset_state();
  }

  // Imports and boots the test image; the narration goes to the test's log on failure.
  void boot() {
    std::string out;
    auto booted = workspace::testing::logged_boot(out);
    ASSERT_TRUE(booted) << booted.error() << "\n" << out << "\n" << log();
  }

  workspace::testing::WorkspaceEnv& env() { return download_->env(); }
  std::filesystem::path config() { return download_->env().appdata(); }
  std::string log() { return download_->env().log(); }

  static inline const std::string kRealHelper = TD_BINARY_DIR "/src/helper/tessaren-workspace";

  std::optional<td::test::MachineLock> lock_;
  std::optional<workspace::testing::DownloadEnv> download_;
  std::optional<workspace::testing::ScopedEnv> helper_;
  bool armed_ = false;
};

}  // namespace td::setup::testing
