#pragma once

// Which web browsers the desktop has, where their programs are, which one the desktop uses by
// default, and which profiles each holds. Read-only: one xdg-settings run, files and folders;
// anything missing or unreadable counts as nothing found there, never as an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::control {

// The places outside HOME that the search looks at; the defaults are the program's. A test points
// them into its own tree.
struct BrowserPlaces {
  // Searched after PATH, each only when PATH does not already name it.
  std::vector<std::string> program_dirs{"/snap/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  // The system-wide Flatpak launchers (HOME's own follow).
  std::filesystem::path flatpak_exports{"/var/lib/flatpak/exports/bin"};
  // The system-wide default-application lists, after the user's own.
  std::vector<std::filesystem::path> system_mimeapps{"/etc/xdg/mimeapps.list", "/usr/share/applications/mimeapps.list"};
};

// The user's configuration folder: XDG_CONFIG_HOME when absolute, else HOME/.config.
std::filesystem::path config_home();

// Full paths of the installed programs of a browser id ("chrome", "firefox", ...), best first;
// for "default" the default browser's, then those of firefox, chrome, chromium, edge, brave and
// vivaldi. Empty for an id not in the table.
std::vector<std::string> browser_exe_candidates(std::string_view id, const BrowserPlaces& places);

// The desktop's default browser as a browser id, or the desktop entry's name when it is not one we
// know; none when nothing tells.
std::optional<std::string> detect_default_browser(const BrowserPlaces& places);

// One record per profile {avatar, browser, dir, email, isDefault, name}, the default browser's
// first, then by display name.
std::vector<nlohmann::json> detect_browser_profiles(const BrowserPlaces& places);

// One profile section of Firefox's profiles.ini.
struct FirefoxProfile {
  std::string name;
  std::string path;
  bool is_relative = true;
  bool is_default = false;
};
std::vector<FirefoxProfile> parse_profiles_ini(std::string_view text);

// The value a default-applications list gives the web, or none ([Default Applications]'s https
// handler, else its http handler).
std::optional<std::string> mimeapps_web_handler(std::string_view text);

// A desktop entry name as a browser id ("google-chrome.desktop" -> "chrome"); unknown names come
// back trimmed as they were.
std::string browser_id_of_entry(std::string_view entry);

}  // namespace td::control
