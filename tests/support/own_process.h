#pragma once

// Some state is read once per process and never again: GLib's XDG folders, GDK_SCALE when the
// display opens, a first launch counted once, a call that ends the process. A case that needs such
// state fresh, or ends its process, runs alone in a process of its own. ctest already gives every
// case one; a developer running the whole program gets one here.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/child_process.h"

namespace td::test {

// The variable that names the one case a child of own_process() runs in place.
inline constexpr const char* kOwnProcessCase = "TD_OWN_PROCESS_CASE";

// The full name of the running case, as --gtest_filter takes it.
inline std::string current_case_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True where the caller's body runs in this process: the process runs this case alone (ctest's
// way, or the child started here). Otherwise the case runs again in a new process of this
// program, alone; its failures and skip become this case's, and the answer is false (the caller
// returns). A case's fixture set-up runs in both processes, so it must not end the process.
inline bool own_process() {
  const std::string name = current_case_name();
  if (const char* only = std::getenv(kOwnProcessCase); only != nullptr && name == only) return true;
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) return true;
  base::ChildLaunch launch;
  launch.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name,
                 "--gtest_color=no"};
  launch.env = {{kOwnProcessCase, name}};
  launch.combine_output = true;
  // A bound on a case that hangs, as ctest's own, never a wait.
  const auto result = base::run(launch, std::chrono::minutes(10));
  if (!result) {
    ADD_FAILURE() << "could not run " << name << " in a process of its own: " << result.error();
    return false;
  }
  if (result->out.find("[  SKIPPED ] " + name) != std::string::npos && result->success()) {
    [&] { GTEST_SKIP() << "skipped in its own process:\n" << result->out; }();
    return false;
  }
  EXPECT_TRUE(result->success()) << name << " in its own process:\n" << result->out;
  EXPECT_NE(result->out.find("[       OK ] " + name), std::string::npos) << result->out;
  return false;
}

}  // namespace td::test
