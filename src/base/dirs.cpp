#include "base/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/utf8.h"

namespace td::base {
namespace {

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
  if (appdata == nullptr || !is_valid_utf8(appdata)) return ".tessaren-desktop";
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
