/*
 * Walks the numbered folders of proc and returns the first process whose name is on one of two
 * lists. A name on the first list counts by being there; one on the second must also be working at
 * that moment, which busy reads from its state letter.
 */
#include "workspace/stats/installer_scan.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>

#include "base/text.h"

namespace td::workspace {
namespace {

// The kernel cuts a comm name to 15 characters, so longer names must be listed in their cut form,
// as the last two are.
constexpr std::array<std::string_view, 9> kInstallers = {"dnf",     "apt",     "rpm",
                                                         "dnf5",    "dpkg",    "flatpak",
                                                         "apt-get", "flatpak-system-", "unattended-upgr"};
constexpr std::array<std::string_view, 2> kBusyOnly = {"packagekitd", "gnome-software"};

std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

bool busy(const std::filesystem::path& stat_file) {
  auto stat = read_first_line(stat_file);
  if (!stat) return false;
  // The command name stands in parentheses and may itself contain ")", so the state letter is
  // looked for after the last one.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return false;
  auto state = stat->find_first_not_of(' ', close + 1);
  return state != std::string::npos && ((*stat)[state] == 'R' || (*stat)[state] == 'D');
}

}  // namespace

std::optional<std::string> installer_running(const std::filesystem::path& proc) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto comm = read_first_line(entry.path() / "comm");
    // A process can end during the walk; its unreadable comm only skips it.
    if (!comm) continue;
    const std::string_view process = base::trim(*comm);
    if (std::find(kInstallers.begin(), kInstallers.end(), process) != kInstallers.end()) return std::string(process);
    if (std::find(kBusyOnly.begin(), kBusyOnly.end(), process) != kBusyOnly.end() && busy(entry.path() / "stat")) {
      return std::string(process);
    }
  }
  return std::nullopt;
}

}  // namespace td::workspace
