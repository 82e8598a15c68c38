#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json_file.h"
#include "support/run_on_tasks.h"
#include "syscare/system_care.h"
#include "syscare_test_support.h"

// Quieting the distribution's update notifier for this user: the override file in the test's
// configuration folder, and pkill asked (a stand-in here) only the first time.

namespace td::syscare {
namespace {

TEST(UpdateNotifierQuiet, WritesTheOverrideOnceAndLeavesTheUsersOwnFile) {
  test::StandInHost host;
  const std::filesystem::path file = host.root() / "home/.config/autostart/update-notifier.desktop";
  // No notifier on this system: nothing is written.
  test::run_on_tasks(quiet_update_notifier(host.care()));
  EXPECT_FALSE(std::filesystem::exists(file));

  host.file(host.paths().system_autostart + "/update-notifier.desktop", "[Desktop Entry]\n");
  host.program(host.paths().pkill);
  test::run_on_tasks(quiet_update_notifier(host.care()));
  EXPECT_EQ(base::read_text_file(file).value_or(""), *update_notifier_override(std::nullopt));
  ASSERT_EQ(host.calls(host.paths().pkill).size(), 1u);
  EXPECT_TRUE(host.calls(host.paths().pkill)[0].starts_with("-x -u "));
  EXPECT_TRUE(host.calls(host.paths().pkill)[0].ends_with(" update-notifier"));
  // In place: nothing again. An older file of ours: refreshed, no pkill. The user's own: kept.
  test::run_on_tasks(quiet_update_notifier(host.care()));
  host.file(file.string(), "old\nX-Velk-Tessaren-Quiet=true\n");
  test::run_on_tasks(quiet_update_notifier(host.care()));
  EXPECT_EQ(base::read_text_file(file).value_or(""), *update_notifier_override(std::nullopt));
  host.file(file.string(), "[Desktop Entry]\nHidden=false\n");
  test::run_on_tasks(quiet_update_notifier(host.care()));
  EXPECT_EQ(base::read_text_file(file).value_or(""), "[Desktop Entry]\nHidden=false\n");
  EXPECT_EQ(host.calls(host.paths().pkill).size(), 1u);
}

}  // namespace
}  // namespace td::syscare
