/*
 * Starts the update install over the control route and follows it through the events it emits,
 * with scripts acting as sudo, apt-get, dnf and pkcon. The post answers as soon as the install has
 * started; the outcome arrives later as a td-system-care-result event, which the tests wait for
 * before they look at progress, calls or the running record. Which scripts exist and how sudo
 * exits decide which package tool is used. The running record is shared beyond the fixture and
 * admits one install at a time, so it has to be empty again when a test ends.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "syscare/conditions.h"
#include "syscare/system_care.h"
#include "syscare_test_support.h"

// The background install of system updates, started over the control API, with stand-in package
// tools of the test's own folder: progress events from the tool's status lines, the running
// record while it runs, and the outcome in plain words.

namespace td::syscare {
namespace {

using nlohmann::json;

// The events are read from whichever shell app points to at that moment, while a harness keeps the
// shell it was built with. A test that replaces app therefore needs a new harness too.
class InstallUpdates : public ::testing::Test {
 protected:
  void SetUp() override { install_system_routes(host.care()); }

  // Waits, since the install goes on after the post has answered. If nothing comes in time the
  // expectation fails without ending the test, and null is returned so that back() is not called
  // on an empty list.
  json result_event() {
    EXPECT_TRUE(test::eventually([&] { return !app->calls_of("emit").empty() && !events("td-system-care-result").empty(); }));
    auto results = events("td-system-care-result");
    return results.empty() ? json() : results.back();
  }
  std::vector<json> events(std::string_view name) {
    std::vector<json> found;
    for (const auto& call : app->calls_of("emit")) {
      if (call.event == name) found.push_back(call.payload);
    }
    return found;
  }

  test::StandInHost host;
  std::shared_ptr<shell::RecordingAppShell> app = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness{app};
};

TEST_F(InstallUpdates, AptStatusLinesDriveTheProgressToTheEnd) {
  // Drops -n and runs the rest, so the call passes on to the next script. For the probe "-n true"
  // it runs true and exits 0, which means sudo works without a password.
  host.program(host.paths().sudo, "[ \"$1\" = -n ] && shift\nexec \"$@\"");
  // Hands over to the real env, so the assignments on the command line do reach the apt-get
  // script, which checks NEEDRESTART_MODE.
  host.program(host.paths().env, "exec /usr/bin/env \"$@\"");
  // A simulated run (-s) of full-upgrade ends before printing, so it adds no progress lines.
  // Without NEEDRESTART_MODE=l the script exits 9 and the install would fail; other commands, such
  // as update, succeed silently.
  host.program(host.paths().apt_get,
               "case \"$*\" in\n"
               "  *full-upgrade*) [ \"$1\" = -s ] && exit 0\n"
               "    [ \"$NEEDRESTART_MODE\" = l ] || exit 9\n"
               "    echo 'dlstatus:1:50:Downloading tdtest'\n"
               "    echo 'Setting up tdtest (2.0) ...'\n"
               "    echo 'pmstatus:tdtest:50:Installing tdtest'\n"
               "    echo 'pmstatus:dpkg-exec:100:Running dpkg'\n"
               "    exit 0;;\n"
               "esac\nexit 0");
  // Fresh package lists: the check after the install asks for no refresh of its own.
  host.file(host.paths().apt_lists + "/deb.debian.org_dists_stable_InRelease");
  const json started = harness.post("/system/care/install-updates").json();
  // At this point ok means that the install has begun; whether it worked is in the result event.
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["ok"], true);
  const json result = result_event();
  EXPECT_EQ(result, json({{"action", "install-updates"}, {"ok", true}, {"result", "The system updates are installed."}}));
  std::vector<std::uint64_t> percents;
  for (const json& event : events("td-system-care-progress")) percents.push_back(event["percent"]);
  // The download fills the first 20 % and the installation the other 80: 50 % downloaded gives 10,
  // 50 % installed gives 20 + 40 = 60, and 100 % gives 100. The 0 is the start, and the Setting up
  // line adds nothing.
  EXPECT_EQ(percents, (std::vector<std::uint64_t>{0, 10, 60, 100}));
  const auto sudo_calls = host.calls(host.paths().sudo);
  ASSERT_EQ(sudo_calls.size(), 3u);
  EXPECT_EQ(sudo_calls[0], "-n true");
  const std::string prefix = "-n " + host.paths().env +
                             " DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1 NEEDRESTART_MODE=l " +
                             host.paths().apt_get;
  EXPECT_EQ(sudo_calls[1], prefix + " update -q");
  // Status-Fd=1 sends the status lines to standard output, where the progress is read. The two
  // dpkg options settle questions about changed configuration files without asking, as nobody is
  // there to answer.
  EXPECT_EQ(sudo_calls[2], prefix +
                               " -y -q -o APT::Status-Fd=1 -o Dpkg::Options::=--force-confdef -o "
                               "Dpkg::Options::=--force-confold full-upgrade");
  // Read without a further wait, so the record must be cleared, and the final td-system-care event
  // sent, before the result event goes out.
  EXPECT_FALSE(running().has_value());
  EXPECT_TRUE(harness.get("/system/care").json()["running"].is_null());
  // The final check told the pages too.
  EXPECT_FALSE(events("td-system-care").empty());
}

TEST_F(InstallUpdates, FailedToolExplainsWithItsLastErrorLine) {
  host.program(host.paths().sudo, "[ \"$1\" = -n ] && shift\nexec \"$@\"");
  host.program(host.paths().env, "exec /usr/bin/env \"$@\"");
  // The error is followed by a line holding one space; the message must quote the last line that
  // has text, not that one.
  host.program(host.paths().apt_get,
               "case \"$*\" in *full-upgrade*) [ \"$1\" = -s ] && exit 0\n"
               "  echo 'pmstatus:x:10:y'; echo 'E: Could not get lock' >&2; echo ' ' >&2; exit 100;; esac\nexit 0");
  harness.post("/system/care/install-updates");
  EXPECT_EQ(result_event()["result"], "The updates were not installed (E: Could not get lock).");
}

TEST_F(InstallUpdates, DnfTransactionLinesAndPackageKitRefusal) {
  // Passwordless sudo and dnf: its transaction lines are the progress.
  host.program(host.paths().sudo, "[ \"$1\" = -n ] && shift\nexec \"$@\"");
  // Steps 1/4 and 3/4 become 25 and 75. Complete! carries no count, so here the progress ends at
  // 75 and the result event alone marks the end.
  host.program(host.paths().dnf,
               "[ \"$1\" = upgrade ] || exit 0\necho '  Upgrading        : foo-2.0 1/4'\necho '  Cleanup          : foo-1.0 3/4'\n"
               "echo 'Complete!'");
  harness.post("/system/care/install-updates");
  EXPECT_EQ(result_event()["ok"], true);
  std::vector<std::uint64_t> percents;
  for (const json& event : events("td-system-care-progress")) percents.push_back(event["percent"]);
  EXPECT_EQ(percents, (std::vector<std::uint64_t>{0, 25, 75}));
  EXPECT_EQ(host.calls(host.paths().dnf).front(), "upgrade -y");

  // sudo wants a password (asked twice), PackageKit is refused for want of authorisation.
  app = std::make_shared<shell::RecordingAppShell>();
  // The first harness still reports to the old shell. With a new pair, the wait below cannot be
  // met by the first install's result.
  test::DispatchHarness second{app};
  host.program(host.paths().sudo, "exit 1");
  // With the dnf script gone and sudo refusing, the install comes down to pkcon.
  std::filesystem::remove(host.paths().dnf);
  host.program(host.paths().pkcon,
               "[ \"$1\" = update ] || exit 0\necho 'Percentage:\t40'\necho 'Fatal error: Not authorized (authentication required)' >&2\n"
               "exit 1");
  second.post("/system/care/install-updates");
  EXPECT_TRUE(test::eventually([&] { return !events("td-system-care-result").empty(); }));
  const json result = events("td-system-care-result").back();
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["result"].get<std::string>().starts_with("The updates were not installed: your system wants a password"));
  // Each install asks the sudo test twice (before apt, again before dnf); the first one then ran dnf.
  EXPECT_EQ(host.calls(host.paths().sudo).size(), 3u + 2u);
  EXPECT_EQ(host.calls(host.paths().pkcon).front(), "update -y --plain");
}

TEST_F(InstallUpdates, NoPackageToolAndOneInstallAtATime) {
  // Takes the running slot directly, as an install in progress would, so the post below is refused
  // without timing playing a part.
  ASSERT_TRUE(start_running(json{{"action", "install-updates"}, {"percent", 0}}));
  EXPECT_EQ(harness.post("/system/care/install-updates").json(),
            json({{"error", "an install is already running"}, {"ok", false}}));
  EXPECT_EQ(harness.get("/system/care").json()["running"], json({{"action", "install-updates"}, {"percent", 0}}));
  // Frees the slot, or the next post would be refused as well.
  set_running(std::nullopt);
  harness.post("/system/care/install-updates");
  EXPECT_EQ(result_event(),
            json({{"action", "install-updates"},
                  {"ok", false},
                  {"result", "The updates were not installed (no package tool Tessaren can run here)."}}));
  // The slot is released after a failed install too, so a later one can start.
  EXPECT_FALSE(running().has_value());
}

}  // namespace
}  // namespace td::syscare
