#include "base/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace td::base {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

// Like create_directories, but each folder it makes is owner-only from the start.
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return;
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) make_private_dirs(parent);
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::filesystem::path config_dir() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || !valid_utf8(appdata)) return ".tessaren-desktop";
  return std::filesystem::path(appdata) / "tessaren-desktop";
}

std::filesystem::path dirs_path(std::string_view name) {
  std::filesystem::path dir = config_dir();
  make_private_dirs(dir);
  return dir / name;
}

std::filesystem::path dirs_path_pub(std::string_view name) {
  std::string_view renamed;
  if (name == "wsl-progress.txt") {
    renamed = "workspace-progress.txt";
  } else if (name == "setup-timing-wsl.json") {
    renamed = "setup-timing-workspace.json";
  } else if (name == "setup-steps-wsl.json") {
    renamed = "setup-steps-workspace.json";
  } else {
    return dirs_path(name);
  }
  std::filesystem::path fresh = dirs_path(renamed);
  std::filesystem::path old = dirs_path(name);
  struct stat st{};
  if (::lstat(fresh.c_str(), &st) != 0 && ::lstat(old.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::rename(old, fresh, ec);
  }
  return fresh;
}

std::filesystem::path reboot_state_path() { return dirs_path("reboot-state.json"); }

}  // namespace td::base
