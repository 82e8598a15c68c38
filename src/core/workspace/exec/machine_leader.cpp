#include "core/workspace/exec/machine_leader.h"

#include "base/test_switches.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace td::workspace {
namespace {

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

// Field 22 of /proc/<pid>/stat, for a live process that is not a zombie.
std::optional<std::string> start_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (index == 22) return field;
  }
  return std::nullopt;
}

std::optional<pid_t> from_machined(const MachineLeaderRecords& records) {
  std::ifstream in(records.machined / records.machine);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("LEADER=")) continue;
    auto pid = parse_pid(std::string_view(line).substr(7));
    if (pid && start_time(*pid)) return pid;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<pid_t> from_helper(const MachineLeaderRecords& records) {
  std::ifstream in(records.helper / (records.machine + ".leader"));
  std::string pid_text, start;
  if (!(in >> pid_text >> start)) return std::nullopt;
  auto pid = parse_pid(pid_text);
  if (!pid || start_time(*pid) != start) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<pid_t> machine_leader(const MachineLeaderRecords& records) {
  if (auto pid = from_machined(records)) return pid;
  return from_helper(records);
}

MachineLeaderRecords program_leader_records() {
  MachineLeaderRecords records;
  if (const auto test = base::test_switch_or_empty(base::TestSwitch::machine_records); test.starts_with('/')) {
    records.machined = test;
    records.helper = test;
  }
  return records;
}

}  // namespace td::workspace
