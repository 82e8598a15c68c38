#include "core/workspace/exec/machine_queries.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "base/slot.h"
#include "extension_standin.h"
#include "fake_tools.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/image_stamp.h"
#include "support/test_clock.h"
#include "workspace/test_runner.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using Names = std::vector<std::string>;

class MachineQueries : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() {
    reset_exec_gates();
    reset_machine_queries();
  }
  testing::WorkspaceEnv env_;
};

TEST_F(MachineQueries, InstalledButStopped) {
  // A machine that is closing is still registered but no longer counts as running.
  env_.machine_manager(true, "Velk-Workspace", "closing");
  env_.respond("");  // the helper lists no running machine, exit 0
  EXPECT_EQ(distro_registered(), true);
  EXPECT_EQ(distro_listed_running(), false);
  EXPECT_EQ(running_distros(), Names{});
  EXPECT_FALSE(distro_listed_installing());
  EXPECT_EQ(other_running_distros(), Names{});
  EXPECT_EQ(wsl_status(), "Default Version: 2\nRuntime: systemd-nspawn (Velk Tessaren Linux host)\n");
  EXPECT_TRUE(wsl_is_alive());
  // Everything but running_distros came from machinectl.
  EXPECT_EQ(env_.helper_calls(), (std::vector<std::string>{"-l --running -q"}));
}

TEST_F(MachineQueries, RunningMachine) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  EXPECT_EQ(distro_listed_running(), true);
  EXPECT_EQ(distro_registered_pub(), true);
}

TEST_F(MachineQueries, NotInstalledIsNeverCached) {
  env_.machine_manager(true);
  EXPECT_EQ(distro_registered(), false);
  EXPECT_FALSE(registered_cache_fresh());
  // With no line for the machine the answer is unknown, which callers can tell from a plain false.
  EXPECT_EQ(distro_listed_running(), std::nullopt);  // no line names the machine

  // A yes is remembered: the second call within 60 s asks nothing.
  env_.machine_manager(true, "Velk-Workspace", "running");
  EXPECT_EQ(distro_registered(), true);
  EXPECT_TRUE(registered_cache_fresh());
  auto asked = count_of(env_.machinectl_calls(), "show-image");
  // The image is gone from here on, so a yes can only come from memory; the unchanged count of
  // show-image calls confirms it.
  env_.machine_manager(true);
  EXPECT_EQ(distro_registered(), true);
  EXPECT_EQ(count_of(env_.machinectl_calls(), "show-image"), asked);

  reset_machine_queries();
  EXPECT_EQ(distro_registered(), false);
}

TEST_F(MachineQueries, AYesIsRememberedOnTheClockOfTheRunnerThatAsked) {
  // Never freed, like the runner that holds it.
  auto& clock = *new td::test::TestClock(td::test::TestClock::Mode::manual);
  ManagementRunner& runner = testing::new_test_runner(clock);
  env_.machine_manager(true, "Velk-Workspace", "running");
  EXPECT_EQ(distro_registered_on(runner), true);
  EXPECT_TRUE(registered_cache_fresh_on(runner));

  // The machine disappears before the clock moves. At 59 s the remembered yes still holds; at 61 s
  // it has expired and the new question finds nothing.
  env_.machine_manager(true);
  clock.advance(59s);
  EXPECT_EQ(distro_registered_on(runner), true);
  clock.advance(2s);
  EXPECT_FALSE(registered_cache_fresh_on(runner));
  EXPECT_EQ(distro_registered_on(runner), false);
}

TEST_F(MachineQueries, RegistrationFromTheHelpersListing) {
  struct Case {
    std::string answer;
    bool registered;
  };
  // A name is matched against a whole line after blanks and the carriage return are trimmed, so
  // "Velk-Workspace-old" is not the workspace.
  for (const auto& c : {Case{"Velk-Workspace\n", true}, Case{"  Velk-Workspace \r\nOther\n", true},
                        Case{"Velk-Workspace-old\n", false}, Case{"", false},
                        Case{std::string("V\0e\0l\0k\0-\0W\0o\0r\0k\0s\0p\0a\0c\0e\0\r\0\n\0", 34), true}}) {
    // Without this, a yes from one row would be returned for the next.
    reset_machine_queries();
    // The answer goes through a file, so its bytes reach the helper's output without passing
    // through shell quoting.
    testing::write_file(env_.helper_dir() / "answer", c.answer);
    env_.respond("cat \"$dir/answer\"");
    EXPECT_EQ(distro_registered(), c.registered) << ::testing::PrintToString(c.answer);
  }
}

TEST_F(MachineQueries, RegistrationErrorIsPassedOnAndLeavesTheCache) {
  env_.respond("echo 'helper broke' >&2; exit 1");
  auto r = distro_registered();
  ASSERT_FALSE(r);
  // A failed listing is neither yes nor no: the error carries the arguments, the exit code and
  // what the helper wrote to stderr.
  EXPECT_EQ(r.error(), R"(tessaren-workspace ["-l", "-q"] exited with Some(1): helper broke)");
  EXPECT_FALSE(registered_cache_fresh());
}

TEST_F(MachineQueries, ListingsFromTheHelper) {
  // The leading "*" is not part of the name. Of the others only Other is Running, and Fourth's
  // Installing must not be taken for the workspace's own state.
  env_.respond(
      "echo '  NAME              STATE           VERSION'\n"
      "echo '* Velk-Workspace    Running         2'\n"
      "echo '  Other             Running         2'\n"
      "echo '  Third             Stopped         2'\n"
      "echo '  Fourth            Installing      2'\n");
  EXPECT_EQ(other_running_distros(), Names{"Other"});
  EXPECT_EQ(distro_listed_running(), true);
  EXPECT_FALSE(distro_listed_installing());

  env_.respond("echo '  Velk-Workspace    Installing      2'");
  EXPECT_TRUE(distro_listed_installing());
  EXPECT_EQ(distro_listed_running(), false);

  // One failure gives three answers: an empty list, unknown for running, and false for installing.
  env_.respond("exit 1");
  EXPECT_EQ(other_running_distros(), Names{});
  EXPECT_EQ(distro_listed_running(), std::nullopt);
  EXPECT_FALSE(distro_listed_installing());
}

TEST_F(MachineQueries, RunningDistrosAskTheHelperDirectly) {
  struct Case {
    std::string script;
    std::optional<Names> answer;
  };
  // The phrase "no running" means an empty list in either letter case, on stdout or stderr and
  // with exit 0 or 1. Another failure, or a helper that outlasts the limit, gives no value, so
  // that it is not mistaken for nothing running.
  for (const auto& c : {
           Case{"printf ' Velk-Workspace \\n\\nOther\\n'", Names{"Velk-Workspace", "Other"}},
           Case{"echo 'There are NO RUNNING distributions.' >&2; exit 1", Names{}},
           Case{"echo 'no running machines'; exit 0", Names{}},
           Case{"echo 'something else' >&2; exit 1", std::nullopt},
           Case{"", Names{}},
           Case{"sleep 30", std::nullopt},
       }) {
    env_.respond(c.script);
    EXPECT_EQ(running_distros(c.script.starts_with("sleep") ? 400ms : 30s), c.answer) << c.script;
  }
  // No lock, no gate.
  distro_exec_timed_out_at("x", base::system_clock().unix_ms() / 1000);
  // The command turn stays held to the end of the test, and a timeout has just been recorded; the
  // query below must still answer.
  auto held = *wait_command_turn();
  env_.respond("echo Velk-Workspace");
  EXPECT_EQ(running_distros(), Names{"Velk-Workspace"});
}

TEST_F(MachineQueries, StatusSummaryWhenTheListingFails) {
  env_.respond("exit 1");
  bool asked_alive = false;
  // The callback notes that it ran: for a machine not known to be registered, the summary must
  // report false without asking for liveness. The failed listing itself shows up as registered
  // false, not as an error.
  auto summary = status_summary({.alive = [&]() -> std::expected<bool, std::string> {
                                   asked_alive = true;
                                   return true;
                                 },
                                 .installed = [] { return std::optional<std::string>("v42"); }});
  EXPECT_EQ(summary["registered"], false);
  EXPECT_EQ(summary["code_server_alive"], false);
  EXPECT_FALSE(asked_alive);
  EXPECT_EQ(summary["distro"], "Velk-Workspace");
  EXPECT_TRUE(summary["code_server_port"].is_number_unsigned());
  EXPECT_TRUE(summary["host_reachable"].is_boolean());
  EXPECT_EQ(summary["tarball_version"], "v42");
  // Members in key order.
  std::vector<std::string> keys;
  for (auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Names{"code_server_alive", "code_server_port", "distro", "host_reachable", "registered",
                         "tarball_version"}));
}

TEST_F(MachineQueries, StatusSummaryWhenRegistered) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  // The real sources with only the liveness replaced, so the stamp is still read through the
  // machine.
  SummarySources sources = workspace_summary_sources();
  sources.alive = []() -> std::expected<bool, std::string> { return true; };
  auto summary = status_summary(sources);
  EXPECT_EQ(summary["registered"], true);
  EXPECT_EQ(summary["code_server_alive"], true);
  EXPECT_TRUE(summary["tarball_version"].is_null());  // the machine's own stamp read finds none here

  // The real liveness: a refused connection on the code-server port is not alive.
  const base::PortConfig ports = base::get_runtime_ports();
  base::PortConfig closed = ports;
  closed.code_server = testing::free_port();
  base::set_runtime_ports(closed);
  EXPECT_EQ(status_summary()["code_server_alive"], false);
  base::set_runtime_ports(ports);
}

// The lookup has no value here, either at first or after its cache is cleared.
TEST_F(MachineQueries, SmallRecords) {
  EXPECT_EQ(lxss_guid_and_base(), std::nullopt);
  clear_lxss_cache();
  EXPECT_EQ(lxss_guid_and_base(), std::nullopt);
}

}  // namespace
}  // namespace td::workspace
