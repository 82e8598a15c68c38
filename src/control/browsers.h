#pragma once

// Which web browsers the desktop has, where their programs are, which one the desktop uses by
// default, and which profiles each holds. Read-only: one run of the default-handler query, files and
// folders; anything missing or unreadable counts as nothing found there, never as an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::control {

// What the browser search looks at on this computer: the program search path, the user's folders
// (HOME's snap, Flatpak and Firefox folders, the configuration folder), the system's Flatpak
// launchers and default-application lists, and the desktop's default-handler query. The program's
// own (desktop_browser_places()) is made once in entry/; a test hands its fixture's, so that none
// of the computer's browsers is found or asked.
struct BrowserPlaces {
  // The folders searched for a browser's programs, in order.
  std::vector<std::string> program_dirs;
  // The user's home folder and configuration folder.
  std::filesystem::path home;
  std::filesystem::path config_home;
  // The system-wide Flatpak launchers (HOME's own follow).
  std::filesystem::path flatpak_exports;
  // The system-wide default-application lists, after the user's own.
  std::vector<std::filesystem::path> system_mimeapps;
  // The command that prints the desktop entry of the default browser; none asks nothing.
  std::vector<std::string> default_handler_query;
};

// The desktop's places as the environment names them now: PATH's folders, then /snap/bin,
// /usr/local/bin, /usr/bin and /bin where PATH does not name them; HOME; XDG_CONFIG_HOME when
// absolute, else HOME/.config; /var/lib/flatpak/exports/bin; /etc/xdg/mimeapps.list and
// /usr/share/applications/mimeapps.list; `xdg-settings get default-web-browser`.
BrowserPlaces desktop_browser_places();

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
