#include "control/browsers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/process_stores.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Family { chromium, firefox, single };

struct Browser {
  std::string_view id;
  std::string_view display;
  std::vector<std::string_view> programs;
  std::string_view flatpak;
  Family family;
};

// In the order the profile list examines them.
const std::vector<Browser>& browser_table() {
  static const std::vector<Browser> table = {
      {"chrome", "Google Chrome", {"google-chrome-stable", "google-chrome"}, "com.google.Chrome", Family::chromium},
      {"chromium", "Chromium", {"chromium", "chromium-browser"}, "org.chromium.Chromium", Family::chromium},
      {"edge", "Microsoft Edge", {"microsoft-edge-stable", "microsoft-edge"}, "com.microsoft.Edge", Family::chromium},
      {"brave", "Brave", {"brave-browser", "brave-browser-stable", "brave"}, "com.brave.Browser", Family::chromium},
      {"vivaldi", "Vivaldi", {"vivaldi-stable", "vivaldi"}, "com.vivaldi.Vivaldi", Family::chromium},
      {"firefox", "Firefox", {"firefox", "firefox-esr"}, "org.mozilla.firefox", Family::firefox},
      {"opera", "Opera", {"opera"}, "com.opera.Opera", Family::single},
  };
  return table;
}

const Browser* find_browser(std::string_view id) {
  for (const auto& b : browser_table()) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

// The Chromium family's user-data folders, native first.
std::vector<fs::path> chromium_data_dirs(std::string_view id, const BrowserPlaces& places) {
  const fs::path& config = places.config_home;
  const fs::path& home = places.home;
  if (id == "chrome") return {config / "google-chrome", home / ".var/app/com.google.Chrome/config/google-chrome"};
  if (id == "chromium") {
    return {config / "chromium", home / "snap/chromium/common/chromium",
            home / ".var/app/org.chromium.Chromium/config/chromium"};
  }
  if (id == "edge") return {config / "microsoft-edge", home / ".var/app/com.microsoft.Edge/config/microsoft-edge"};
  if (id == "brave") {
    return {config / "BraveSoftware/Brave-Browser",
            home / ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser"};
  }
  if (id == "vivaldi") return {config / "vivaldi", home / ".var/app/com.vivaldi.Vivaldi/config/vivaldi"};
  return {};
}

std::vector<fs::path> firefox_roots(const BrowserPlaces& places) {
  const fs::path& config = places.config_home;
  const fs::path& home = places.home;
  return {config / "mozilla/firefox",
          home / ".mozilla/firefox",
          home / "snap/firefox/common/.mozilla/firefox",
          home / "snap/firefox/common/.config/mozilla/firefox",
          home / ".var/app/org.mozilla.firefox/.mozilla/firefox",
          home / ".var/app/org.mozilla.firefox/config/mozilla/firefox"};
}

std::optional<std::string> read_file(const fs::path& path) {
  auto text = base::read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<json> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Follows links; a regular file with an execute bit for anyone.
bool is_program(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Lines split at line feeds, one carriage return dropped, trimmed.
std::vector<std::string_view> ini_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(base::trim_white_space(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> default_handler_answer(const BrowserPlaces& places) {
  if (places.default_handler_query.empty()) return std::nullopt;
  base::ChildLaunch launch;
  launch.argv = places.default_handler_query;
  launch.stderr_mode = base::OutputMode::discard;
  // A desktop that hangs the query must not hang the route.
  const auto ran = base::run(launch, std::chrono::seconds(10));
  if (!ran || !ran->success()) return std::nullopt;
  const std::string_view entry = base::trim_white_space(ran->out);
  if (entry.empty()) return std::nullopt;
  return std::string(entry);
}

std::string text_of(const json& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void add_chromium_profiles(const Browser& browser, bool is_default, const BrowserPlaces& places,
                           std::vector<json>& out) {
  std::set<std::string> seen;
  bool any = false;
  const std::string_view picture =
      browser.id == "edge" ? std::string_view("Edge Profile Picture.png") : "Google Profile Picture.png";
  for (const auto& dir : chromium_data_dirs(browser.id, places)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = base::utf8_lossy(it->path().filename().native());
      if (name != "Default" && !name.starts_with("Profile ")) continue;
      if (!present(it->path() / "Preferences")) continue;
      if (!seen.insert(name).second) continue;
      std::string email = "No account";
      if (auto prefs = read_json(it->path() / "Preferences"); prefs && prefs->is_object()) {
        const auto account = prefs->find("account_info");
        if (account != prefs->end() && account->is_array() && !account->empty() && (*account)[0].is_object()) {
          const auto mail = (*account)[0].find("email");
          if (mail != (*account)[0].end() && mail->is_string()) email = mail->get<std::string>();
        }
      }
      out.push_back({{"avatar", base::read_profile_picture(it->path() / picture)},
                     {"browser", browser.id},
                     {"dir", name},
                     {"email", email},
                     {"isDefault", is_default},
                     {"name", browser.display}});
      any = true;
    }
  }
  if (!any) {
    out.push_back({{"browser", browser.id},
                   {"dir", "Default"},
                   {"email", "Default profile"},
                   {"isDefault", is_default},
                   {"name", browser.display}});
  }
}

void add_firefox_profiles(bool is_default, const BrowserPlaces& places, std::vector<json>& out) {
  std::set<std::string> seen;
  bool any = false;
  for (const auto& root : firefox_roots(places)) {
    auto ini = read_file(root / "profiles.ini");
    if (!ini) continue;
    for (const auto& profile : parse_profiles_ini(*ini)) {
      const fs::path folder = profile.is_relative ? root / profile.path : fs::path(profile.path);
      if (!present(folder / "prefs.js")) continue;
      const std::string dir = profile.is_default ? "Default" : profile.name;
      if (!seen.insert(dir).second) continue;
      std::string email = profile.is_default ? "Default profile" : profile.name + " profile";
      if (auto signed_in = read_json(folder / "signedInUser.json"); signed_in && signed_in->is_object()) {
        const auto data = signed_in->find("accountData");
        if (data != signed_in->end() && data->is_object()) {
          const auto mail = data->find("email");
          if (mail != data->end() && mail->is_string()) email = mail->get<std::string>();
        }
      }
      out.push_back({{"browser", "firefox"}, {"dir", dir}, {"email", email}, {"isDefault", is_default},
                     {"name", "Firefox"}});
      any = true;
    }
  }
  if (!any) {
    out.push_back({{"browser", "firefox"}, {"dir", "Default"}, {"email", "Default profile"}, {"isDefault", is_default},
                   {"name", "Firefox"}});
  }
}

}  // namespace

BrowserPlaces desktop_browser_places() {
  BrowserPlaces places;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      places.program_dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Searched after PATH, each only when PATH does not already name it.
  for (std::string dir : {"/snap/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    if (std::find(places.program_dirs.begin(), places.program_dirs.end(), dir) == places.program_dirs.end()) {
      places.program_dirs.push_back(std::move(dir));
    }
  }
  const char* home = std::getenv("HOME");
  places.home = home ? fs::path(home) : fs::path("/");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  places.config_home = xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : places.home / ".config";
  places.flatpak_exports = "/var/lib/flatpak/exports/bin";
  places.system_mimeapps = {"/etc/xdg/mimeapps.list", "/usr/share/applications/mimeapps.list"};
  places.default_handler_query = {"xdg-settings", "get", "default-web-browser"};
  return places;
}

std::vector<std::string> browser_exe_candidates(std::string_view id, const BrowserPlaces& places) {
  if (id == "default") {
    std::vector<std::string> out;
    if (auto found = detect_default_browser(places); found && *found != "default") {
      out = browser_exe_candidates(*found, places);
    }
    for (std::string_view next : {"firefox", "chrome", "chromium", "edge", "brave", "vivaldi"}) {
      auto more = browser_exe_candidates(next, places);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
  const Browser* browser = find_browser(id);
  if (!browser) return {};

  std::vector<std::string> out;
  for (const auto& dir : places.program_dirs) {
    for (std::string_view program : browser->programs) {
      const fs::path candidate = fs::path(dir) / program;
      if (!is_program(candidate)) continue;
      std::string text = base::utf8_lossy(candidate.native());
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  for (const fs::path& exports : {places.flatpak_exports, places.home / ".local/share/flatpak/exports/bin"}) {
    const fs::path candidate = exports / browser->flatpak;
    if (is_program(candidate)) out.push_back(base::utf8_lossy(candidate.native()));
  }
  return out;
}

std::optional<std::string> mimeapps_web_handler(std::string_view text) {
  bool in_defaults = false;
  std::optional<std::string> http;
  for (std::string_view line : ini_lines(text)) {
    if (line.starts_with('[')) {
      in_defaults = line == "[Default Applications]";
      continue;
    }
    if (!in_defaults) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_white_space(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    value = base::trim_white_space(value.substr(0, value.find(';')));
    if (value.empty()) continue;
    if (key == "x-scheme-handler/https") return std::string(value);
    if (key == "x-scheme-handler/http") http = std::string(value);
  }
  return http;
}

std::string browser_id_of_entry(std::string_view entry) {
  const std::string lower = base::to_lower(entry);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("chromium")) return "chromium";
  if (has("chrome")) return "chrome";
  if (has("edge")) return "edge";
  if (has("firefox") || has("mozilla")) return "firefox";
  if (has("brave")) return "brave";
  if (has("vivaldi")) return "vivaldi";
  if (has("opera")) return "opera";
  return std::string(base::trim_white_space(entry));
}

std::optional<std::string> detect_default_browser(const BrowserPlaces& places) {
  std::optional<std::string> entry = default_handler_answer(places);
  if (!entry) {
    std::vector<fs::path> lists{places.config_home / "mimeapps.list",
                                places.home / ".local/share/applications/mimeapps.list"};
    for (const auto& path : places.system_mimeapps) lists.push_back(path);
    for (const auto& path : lists) {
      auto text = read_file(path);
      if (!text) continue;
      if ((entry = mimeapps_web_handler(*text))) break;
    }
  }
  if (!entry) return std::nullopt;
  return browser_id_of_entry(*entry);
}

std::vector<FirefoxProfile> parse_profiles_ini(std::string_view text) {
  std::vector<FirefoxProfile> profiles;
  std::optional<FirefoxProfile> current;
  std::string section;
  std::optional<std::string> install_default;
  auto finish = [&] {
    if (current && !current->path.empty()) {
      if (current->name.empty()) current->name = current->path;
      profiles.push_back(std::move(*current));
    }
    current.reset();
  };
  for (std::string_view line : ini_lines(text)) {
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
      finish();
      section = std::string(line.substr(1, line.size() - 2));
      if (section.starts_with("Profile")) current = FirefoxProfile{};
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_white_space(line.substr(0, eq));
    const std::string_view value = base::trim_white_space(line.substr(eq + 1));
    if (section.starts_with("Install") && key == "Default") install_default = std::string(value);
    if (!current) continue;
    if (key == "Name") current->name = std::string(value);
    if (key == "Path") current->path = std::string(value);
    if (key == "Default") current->is_default = value == "1";
    if (key == "IsRelative" && value == "0") current->is_relative = false;
  }
  finish();
  if (install_default) {
    for (auto& profile : profiles) profile.is_default = profile.path == *install_default;
  }
  return profiles;
}

std::vector<json> detect_browser_profiles(const BrowserPlaces& places) {
  const std::optional<std::string> default_browser = detect_default_browser(places);
  auto is_default = [&](std::string_view id) { return default_browser && *default_browser == id; };
  std::vector<json> out;
  for (const auto& browser : browser_table()) {
    if (browser_exe_candidates(browser.id, places).empty()) continue;
    switch (browser.family) {
      case Family::chromium:
        add_chromium_profiles(browser, is_default(browser.id), places, out);
        break;
      case Family::firefox:
        add_firefox_profiles(is_default(browser.id), places, out);
        break;
      case Family::single:
        out.push_back({{"browser", browser.id}, {"dir", "Default"}, {"email", "Default profile"},
                       {"isDefault", is_default(browser.id)}, {"name", browser.display}});
        break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    const bool da = a["isDefault"] == true;
    const bool db = b["isDefault"] == true;
    if (da != db) return da;
    return text_of(a, "name") < text_of(b, "name");
  });
  return out;
}

}  // namespace td::control
