#include "workspace/runtime/host_disk.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "base/child_process.h"

namespace td::workspace {

std::optional<DiskSpace> df_disk_free_total() {
  std::error_code ec;
  std::string where = std::filesystem::is_directory("/var/lib/machines", ec) ? "/var/lib/machines" : "/";
  base::ChildLaunch launch;
  launch.argv = {"df", "-P", "-B1", "--output=target,avail,size", where};
  launch.stderr_mode = base::OutputMode::discard;
  auto result = base::run(launch, std::chrono::seconds(10));
  if (!result || !result->success()) return std::nullopt;
  std::istringstream lines(result->out);
  std::string header, row;
  if (!std::getline(lines, header) || !std::getline(lines, row)) return std::nullopt;
  std::istringstream fields(row);
  DiskSpace d;
  std::string avail, size;
  if (!(fields >> d.mount >> avail >> size)) return std::nullopt;
  auto number = [](const std::string& s, uint64_t& v) {
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    return e == std::errc() && p == s.data() + s.size();
  };
  if (!number(avail, d.free) || !number(size, d.total)) return std::nullopt;
  return d;
}

base::Slot<HostDisk>& host_disk() {
  static base::Slot<HostDisk> slot;
  return slot;
}

}  // namespace td::workspace
