#pragma once

// A folder of the test's own outside any folder other users can change, as a user's home is: the
// host set-up refuses to keep the script root runs under such a folder (every user, and the
// workspace machine, can rename what lies in /tmp). The build tree serves when no folder above it
// can be changed by others; a checkout under /tmp (a clean clone in a temporary folder) takes /run
// for root and the user's own home from the password database for anyone else. The folder goes
// with the object.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace td::test {

// Whether no folder from the root down to `dir` is a link or can be changed by group or others.
inline bool no_other_user_can_change(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  }
  return true;
}

class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& name) {
    std::filesystem::path base = std::filesystem::weakly_canonical(TD_BINARY_DIR);
    if (!no_other_user_can_change(base)) {
      // Root's own home is closed to the unprivileged runs some tests make; /run is root's and
      // open to enter.
      const passwd* account = ::getpwuid(::getuid());
      if (::getuid() == 0 && no_other_user_can_change("/run")) {
        base = "/run";
      } else if (account != nullptr && account->pw_dir != nullptr) {
        base = account->pw_dir;
      } else {
        throw std::runtime_error("no home folder for this user");
      }
    }
    std::string pattern = (base / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.string());
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace td::test
