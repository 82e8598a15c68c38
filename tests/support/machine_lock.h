#pragma once

// The workspace machine is one per host: its name, its tree under /var/lib/machines, its state
// under /run/velk-tessaren and its network guard (the nftables table inet velk_tessaren). Two test
// runs at the same time (from two build trees, say) would stop, remove or rebuild it under each
// other, and ctest's RESOURCE_LOCK orders the tests of one run only. Every test that drives the
// real machine holds this lock for its whole life; tests/helper/remove-test-machine.sh takes the
// same file.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

namespace td::test {

inline constexpr const char* kMachineLockPath = "/run/tessaren-test-machine.lock";

// Blocks until this process holds the host's machine lock (root only: the file lives in /run).
class MachineLock {
 public:
  MachineLock() {
    fd_ = ::open(kMachineLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot open " << kMachineLockPath << ": " << std::strerror(errno);
      return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    std::cerr << "waiting for " << kMachineLockPath << ": another test run is using the workspace machine\n";
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << "cannot lock " << kMachineLockPath << ": " << std::strerror(errno);
        return;
      }
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace td::test
