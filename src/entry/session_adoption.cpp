#include "entry/session_adoption.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "entry/environment.h"

namespace td::entry {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kDesktopShells = {
    "gnome-shell",  "plasmashell",     "kwin_x11",        "kwin_wayland",
    "Xwayland",     "cinnamon",        "cinnamon-sessio", "gnome-session-b",
    "xfce4-session", "mate-session",   "budgie-wm"};

using base::trim;

bool is_all_digits(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_display_variable(std::string_view name) {
  return name == "DISPLAY" || name == "WAYLAND_DISPLAY";
}

}  // namespace

const std::vector<std::string>& session_variable_names() {
  static const std::vector<std::string> names = {
      "DISPLAY",          "XAUTHORITY",          "WAYLAND_DISPLAY",
      "XDG_RUNTIME_DIR",  "DESKTOP_SESSION",     "XDG_SESSION_TYPE",
      "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"};
  return names;
}

bool is_desktop_shell_name(std::string_view comm) {
  return std::find(kDesktopShells.begin(), kDesktopShells.end(), comm) != kDesktopShells.end();
}

EnvPairs session_vars_from_environ(std::string_view block) {
  const auto& names = session_variable_names();
  EnvPairs pairs;
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view item = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);

    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || !base::is_valid_utf8(item)) continue;
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (value.empty() || std::find(names.begin(), names.end(), name) == names.end()) continue;
    pairs.emplace_back(std::string(name), std::string(value));
  }
  return pairs;
}

uid_t own_uid_from_proc(const fs::path& proc_root) {
  struct stat st {};
  if (::stat((proc_root / "self").c_str(), &st) != 0) return static_cast<uid_t>(4294967295U);
  return st.st_uid;
}

std::optional<EnvPairs> find_desktop_session(const fs::path& proc_root, uid_t uid) {
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& dir = it->path();
    if (!is_all_digits(dir.filename().native())) continue;

    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;

    const std::string comm = base::read_text_file(dir / "comm").value_or("");
    if (!is_desktop_shell_name(trim(comm))) continue;

    const auto environ_block = base::read_text_file(dir / "environ");
    if (!environ_block) continue;
    EnvPairs pairs = session_vars_from_environ(*environ_block);
    const bool is_session = std::any_of(pairs.begin(), pairs.end(),
                                        [](const auto& pair) { return is_display_variable(pair.first); });
    if (is_session) return pairs;
  }
  return std::nullopt;
}

std::string apply_session_vars(const EnvPairs& pairs) {
  std::vector<std::string_view> names;
  for (const auto& [name, value] : pairs) {
    if (env_missing_or_empty(name)) env_set(name, value);
    names.push_back(name);
  }
  return fmt::format("[startup] no DISPLAY/WAYLAND_DISPLAY: took the desktop session's ({})",
                     fmt::join(names, ", "));
}

SessionOutcome ensure_desktop_session(bool has_arguments, const fs::path& proc_root) {
  if (!env_missing_or_empty("DISPLAY") || !env_missing_or_empty("WAYLAND_DISPLAY")) {
    return SessionOutcome::present;
  }
  if (const auto pairs = find_desktop_session(proc_root, own_uid_from_proc(proc_root))) {
    fmt::print(stderr, "{}\n", apply_session_vars(*pairs));
    return SessionOutcome::adopted;
  }
  if (!has_arguments) {
    fmt::print(stderr, "{}\n", kNoDesktopSessionMessage);
    return SessionOutcome::required;
  }
  return SessionOutcome::none;
}

}  // namespace td::entry
