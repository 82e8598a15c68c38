#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ai/ai.h"
#include "base/text.h"

// The running web browsers, told apart by their process names (the kernel keeps at most 15
// characters of a name, hence "chromium-browse").

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 12> kBrowserNames = {
    "chrome", "msedge", "GeckoMain", "librewolf", "chromium", "chromium-browse",
    "brave",  "vivaldi-bin", "opera", "epiphany", "zen", "falkon"};

bool is_browser(std::string_view name) {
  for (const auto known : kBrowserNames) {
    if (name == known) return true;
  }
  return name.size() >= 7 && name.starts_with("firefox");
}

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

json auth_browser_state_in(const std::filesystem::path& proc) {
  std::uint64_t count = 0;
  std::string brand;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(proc, error), end; !error && entry != end; entry.increment(error)) {
    if (!all_digits(entry->path().filename().string())) continue;
    std::ifstream comm(entry->path() / "comm");
    if (!comm) continue;
    std::stringstream text;
    text << comm.rdbuf();
    const std::string name(base::trim(text.str()));
    if (!is_browser(name)) continue;
    if (count++ == 0) brand = name;
  }
  return json{{"browser_open", count > 0},
              {"foreground", false},
              {"count", count},
              {"titles", json::array()},
              {"brand", brand}};
}

json auth_browser_state_json() { return auth_browser_state_in("/proc"); }

}  // namespace td::ai
