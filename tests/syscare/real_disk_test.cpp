#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "syscare/checks.h"
#include "syscare/host_paths.h"

// The disk check with the real df, HOME a small tmpfs that ctest mounts in a mount namespace of
// this test's own (tests/syscare/CMakeLists.txt): the host's file systems are only read.

namespace td::syscare {
namespace {

TEST(RealDisk, SmallHomeFileSystemIsLow) {
  const char* home = std::getenv("TD_SYSCARE_TMPFS_HOME");
  if (!home) GTEST_SKIP() << "runs from its ctest entry syscare_real_disk, which mounts the tmpfs";
  ::setenv("HOME", home, 1);
  HostPaths paths;  // the real df; the workspace folder of a path that does not exist
  paths.machines_dir = std::string(home) + "/no-machines";
  paths.baobab = std::string(home) + "/no-baobab";
  test::TestClock clock;
  auto condition = test::run_on_tasks(check_disk({.clock = clock, .paths = paths}));
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ((*condition)["id"], "disk");
  const std::string key = (*condition)["key"];
  EXPECT_NE(key.find(std::string(home) + ":0"), std::string::npos) << key;
  const std::string message = (*condition)["message"];
  EXPECT_NE(message.find(std::string(home) + " has 0.0 GB free of 0.0 GB"), std::string::npos) << message;
  EXPECT_EQ((*condition)["actions"].size(), 1u);
}

}  // namespace
}  // namespace td::syscare
