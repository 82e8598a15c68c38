#include "base/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

namespace td::base {
namespace {

// A folder of this process's own in the temporary directory, removed when the process ends.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "tessaren-desktop.XXXXXX").string();
    if (ec) pattern = "/tmp/tessaren-desktop.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty() && owner_ == ::getpid()) std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Empty when it could not be made; then nothing can be kept.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();  // a forked child leaves the folder to its parent
};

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

std::expected<std::optional<std::filesystem::path>, std::string> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::optional<std::filesystem::path>();
  if (!is_valid_utf8(value)) return std::unexpected(fmt::format("{} is not valid UTF-8", name));
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::unexpected(fmt::format("{} is '{}', which is not an absolute path", name, value));
  return std::optional<std::filesystem::path>(std::move(path));
}

std::filesystem::path home_dir() {
  if (auto home = env_folder("HOME"); home && *home) return **home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path local_data_dir() {
  if (auto xdg = env_folder("XDG_DATA_HOME"); xdg && *xdg) return **xdg;
  return home_dir() / ".local" / "share";
}

std::optional<std::string> data_roots_problem() {
  for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value == '\0') return fmt::format("{} is set but empty", name);
    if (auto folder = env_folder(name); !folder) return folder.error();
  }
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    if (auto folder = env_folder(name); !folder) return folder.error();
  }
  return std::nullopt;
}

std::filesystem::path config_dir() {
  if (auto appdata = env_folder("APPDATA"); appdata && *appdata) return **appdata / "tessaren-desktop";
  // The config folder is one per process, so its private fallback is made once.
  static PrivateFolder fallback;
  // Without even that, a path below a device, where no folder can ever be made.
  return fallback.path().empty() ? std::filesystem::path("/dev/null/tessaren-desktop")
                                 : fallback.path() / "tessaren-desktop";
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
