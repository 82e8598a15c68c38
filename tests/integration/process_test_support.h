#pragma once

// What the process tests that make sites and other accounts' listeners of their own share.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace td::testing_support {

inline bool has_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether this process got a network namespace of its own (tests/support/own-loopback.sh makes it
// between the caller and the test), where an address it adds changes nothing of the host's and the
// program's default ports are the test's.
inline bool own_network_namespace() {
  struct stat mine {}, parent {};
  const std::string parents = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  return ::stat("/proc/self/ns/net", &mine) == 0 && ::stat(parents.c_str(), &parent) == 0 && mine.st_ino != parent.st_ino;
}

// Waits (30 s at most) until the process is in another network namespace than this one.
inline bool in_other_network(pid_t pid) {
  struct stat mine {};
  if (::stat("/proc/self/ns/net", &mine) != 0) return false;
  const std::string theirs_path = "/proc/" + std::to_string(pid) + "/ns/net";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat theirs {};
    if (::stat(theirs_path.c_str(), &theirs) == 0 && theirs.st_ino != mine.st_ino) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// `text` with every `from` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace td::testing_support
