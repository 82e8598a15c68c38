/*
 * Checks how the pid of a machine's leader process is found from two kinds of record: a state file
 * with a LEADER= line and a helper's file holding a pid and a start time. Both are written into a
 * temporary folder, with this test's own pid as the live process. A record counts only while it
 * fits a living process.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/workspace/exec/machine_leader.h"

namespace {

// This test's own process stands in for a live leader.
std::string own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in field 2 is in parentheses and may itself hold blanks or a ')', so
  // splitting starts after the last one. The first field read is then number 3, and number 22 is
  // the start time.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return field;
  }
  return {};
}

TEST(MachineLeader, ComesFromTheMachineManagersRecordWhileItsProcessLives) {
  char pattern[] = "/tmp/td-leader-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  td::workspace::MachineLeaderRecords records;
  records.machine = "Test-Machine";
  records.machined = dir / "machines";
  records.helper = dir / "nspawn";
  std::filesystem::create_directories(records.machined);
  std::filesystem::create_directories(records.helper);
  const pid_t self = ::getpid();
  const std::string start = own_start_time();

  // Putting a 1 before the start time (5000 becomes 15000) leaves the pid alive but the record
  // wrong, as when a pid is reused. 999999999 is above any pid Linux gives out, and "12ab" must
  // not be read as 12.
  struct Case {
    const char* what;
    std::string machined;  // the machined state file's text; empty: no file
    std::string helper;    // the helper's record; empty: no file
    std::optional<pid_t> leader;
  } cases[] = {
      {"machined", fmt::format("# This is private data.\nNAME=Test-Machine\nLEADER={}\nCLASS=container\n", self), "",
       self},
      {"helper", "", fmt::format("{} {}\n", self, start), self},
      {"helper, pid taken by a later process", "", fmt::format("{} 1{}\n", self, start), std::nullopt},
      {"machined, no such process", "LEADER=999999999\n", "", std::nullopt},
      {"machined, not a pid", "LEADER=12ab\n", "", std::nullopt},
      {"nothing recorded", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(records.machined / records.machine);
    std::filesystem::remove(records.helper / (records.machine + ".leader"));
    if (!c.machined.empty()) std::ofstream(records.machined / records.machine) << c.machined;
    if (!c.helper.empty()) std::ofstream(records.helper / (records.machine + ".leader")) << c.helper;
    EXPECT_EQ(td::workspace::machine_leader(records), c.leader) << c.what;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
