#include "shell/desktop_entry.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "shell/app_config.h"

namespace td::shell {

namespace fs = std::filesystem;

std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string desktop_entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

fs::path autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) return fs::path(config) / "autostart";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "autostart";
  return fs::path(".") / "autostart";
}

namespace {

std::string program_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage && base::is_valid_utf8(appimage)) {
    return appimage;
  }
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) return base::utf8_lossy(exe.string());
  return "tessaren";
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void linux_autostart_apply(bool on) {
  const fs::path folder = autostart_dir();
  const fs::path entry = folder / (std::string(app_config().identifier) + ".desktop");
  std::error_code ignored;
  fs::remove(folder / "velk-tessaren.desktop", ignored);
  if (!on) {
    fs::remove(entry, ignored);
    base::log("[autostart] disabled: removed {}", entry.string());
    return;
  }
  const std::string program = program_path();
  // A line break in the path would end the Exec line and start a key of its own.
  if (has_control_character(program)) {
    base::log("[autostart] could not write {}: the program's path holds a control character", entry.string());
    return;
  }
  fs::create_directories(folder, ignored);
  // Quoted and escaped as the entry format asks: a quote, "$" or "`" in the path would otherwise
  // end the argument or be expanded when the desktop starts the entry.
  const std::string content = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Velk Tessaren\nComment=Start Velk Tessaren at login\nExec={}\n"
      "Icon=velk-tessaren\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      desktop_entry_value(exec_quote(program)));
  if (auto written = base::write_file_atomic(entry, content, 0644); !written) {
    base::log("[autostart] could not write {}: {}", entry.string(), written.error());
    return;
  }
  base::log("[autostart] enabled: {} runs {}", entry.string(), program);
}

}  // namespace td::shell
