// The page's launcher indicator for waiting approvals on a private session bus: dbus-monitor
// hears the launcher-entry signals in the order of the calls.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "cloud/cloud.h"
#include "net/loopback_test_support.h"
#include "shell/launcher_entry.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "standin_bridge.h"
#include "support/requirement.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::cloud {
namespace {

using bridge::testing::eventually;
using nlohmann::json;

// Output is discarded, so a caller that needs it must redirect it within the command itself. A
// program that cannot be started throws, which ends the test instead of leaving it to wait for a
// process that is not there. The caller has to hold on to the returned Child.
base::Child start(std::vector<std::string> argv) {
  base::ChildLaunch launch{.argv = std::move(argv)};
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  launch.kill_grace = std::chrono::milliseconds(200);
  auto child = base::Child::spawn(launch);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// The launcher-entry signals dbus-monitor printed: each one's path and progress-visible value.
std::vector<std::pair<std::string, bool>> updates(const std::string& text) {
  std::vector<std::pair<std::string, bool>> out;
  std::size_t at = 0;
  // Each pass handles one signal, starting from its header line, and moves the position past it.
  while ((at = text.find("interface=com.canonical.Unity.LauncherEntry; member=Update", at)) != std::string::npos) {
    // The path stands before the interface on the header line, so the search runs backwards from
    // the match. The 5 is the length of "path=": with it at 40 and the semicolon at 52, the path
    // starts at 45 and is 7 characters long.
    const std::size_t line = text.rfind("path=", at);
    const std::string path = text.substr(line + 5, text.find(';', line) - line - 5);
    const std::size_t visible = text.find("\"progress-visible\"", at);
    const std::size_t next = text.find("\nsignal ", at);
    // The dump is read while dbus-monitor still writes it, so the last signal may be incomplete.
    // Stopping here keeps a signal without the member from taking the value of the next one.
    if (visible == std::string::npos || (next != std::string::npos && visible > next)) break;
    const std::size_t value = text.find("boolean ", visible);
    // "boolean " has 8 characters, so the value starts right behind it.
    out.emplace_back(path, text.compare(value + 8, 4, "true") == 0);
    // This position lies past the current header, so the next search cannot find the same signal
    // again.
    at = visible;
  }
  return out;
}

TEST(LauncherProgress, PendingTwoThenZeroShowsThenHidesTheBar) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon") || !std::filesystem::exists("/usr/bin/dbus-monitor")) {
    TD_REQUIREMENT_MISSING() << "needs dbus-daemon and dbus-monitor (packages dbus, dbus-bin)";
  }
  testing_support::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  base::Child daemon = start({"dbus-daemon", "--session", "--nofork", "--address=" + address});
  // The socket must exist before the monitor tries to connect to it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "bus"); }));
  const std::string log = (dir.path() / "monitor.txt").string();
  // The address and the log path go in as $1 and $2, with "sh" filling $0, so neither needs
  // quoting. Through exec the shell becomes dbus-monitor, and the Child refers to the monitor
  // itself.
  base::Child monitor = start({"sh", "-c", "exec dbus-monitor --address \"$1\" > \"$2\"", "sh", address, log});
  // dbus-monitor reports the loss of its bus name when it turns into a monitor. Signals sent
  // before that moment could be missed.
  ASSERT_TRUE(eventually([&] { return test::read_file(log).find("member=NameLost") != std::string::npos; }));
  const char* before = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  auto app = std::make_shared<shell::RecordingAppShell>();
  // Without a main window the command answers false and must send no signal: the exact list below
  // has room for just the two later calls.
  EXPECT_EQ(answer_command("permission_taskbar", {{"pending", 2}}, app, td::test::test_cloud_reach()), json(false)) << "no main window yet";
  app->add_window("td");
  EXPECT_EQ(answer_command("permission_taskbar", {{"pending", 2}}, app, td::test::test_cloud_reach()), json(true));
  EXPECT_EQ(answer_command("permission_taskbar", {{"pending", 0}}, app, td::test::test_cloud_reach()), json(true));
  EXPECT_TRUE(eventually([&] { return updates(test::read_file(log)).size() >= 2; })) << test::read_file(log);
  // The dump is read again and compared whole, so the order counts and a surplus signal that has
  // arrived by now fails the test.
  const auto seen = updates(test::read_file(log));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{shell::kLauncherEntryPath, true},
                                                             {shell::kLauncherEntryPath, false}}))
      << test::read_file(log);
  // The pairs leave out the progress value, so the raw dump is searched for it.
  EXPECT_NE(test::read_file(log).find("double 1"), std::string::npos);

  // The assertions that can leave the test early all stand before the variable is changed, so this
  // restoring step is reached. A new ASSERT between the two would break that.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace td::cloud
