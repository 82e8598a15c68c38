#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/app_process.h"

namespace td::testing_support {

// A static file server (python's) for a fixture page; its access log records the page's reports
// (requests such as "/report?<what>").
class FixtureServer {
 public:
  FixtureServer(const std::filesystem::path& dir, std::filesystem::path log)
      : port_(free_port()), log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      const std::string port = std::to_string(port_);
      ::execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", "--directory",
               dir.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~FixtureServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::string log() const { return read_text(log_); }
  // Waits until the access log holds `needle` (the limit only guards a hang).
  bool wait_for(std::string_view needle) const {
    for (int i = 0; i < 2400; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  uint16_t port_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace td::testing_support
