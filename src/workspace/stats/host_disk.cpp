/*
 * Measures free and total space by running df on the machines' folder, or on "/" when that folder
 * is absent, and reading the second line of its answer.
 */
#include "workspace/stats/host_disk.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/child_process.h"

namespace td::workspace {

std::optional<DiskSpace> parse_df_pk(std::string_view output, const std::string& queried) {
  std::istringstream lines{std::string(output)};
  std::string header, row;
  if (!std::getline(lines, header) || !std::getline(lines, row)) return std::nullopt;
  std::istringstream words(row);
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.size() < 4) return std::nullopt;
  // The whole field must be digits that fit 64 bits; "12K" or "-" makes the entire answer none.
  auto number = [](const std::string& s, uint64_t& v) {
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    return e == std::errc() && p == s.data() + s.size();
  };
  uint64_t total_kb = 0, avail_kb = 0;
  if (!number(fields[1], total_kb) || !number(fields[3], avail_kb)) return std::nullopt;
  DiskSpace d;
  // df -Pk counts in units of 1024 bytes, so 400 available becomes 409600.
  d.free = avail_kb * 1024;
  d.total = total_kb * 1024;
  d.mount = fields.size() > 5 ? fields[5] : queried;
  return d;
}

std::optional<DiskSpace> host_disk_free_total() {
  std::error_code ec;
  const std::string where = std::filesystem::exists("/var/lib/machines", ec) ? "/var/lib/machines" : "/";
  base::ChildLaunch launch;
  launch.argv = {"df", "-Pk", where};
  launch.stderr_mode = base::OutputMode::discard;
  auto r = base::run(launch, std::chrono::seconds(10));
  // The exit status is not consulted: when df fails without printing a row, the parser finds no
  // second line and returns none.
  if (!r || r->timed_out) return std::nullopt;
  return parse_df_pk(r->out, where);
}


}  // namespace td::workspace
