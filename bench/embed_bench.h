#pragma once

// What the benchmarks of fetches made on a page's behalf share: one GET read to its end through a
// small buffer, this process's memory figures, the embedding tests' page server as a child
// process, and the summaries they print.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "control_bench.h"

namespace td::bench {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  std::uint64_t bytes = 0;  // everything read, head included
  double seconds = 0;       // from connect to the end of the answer
};

// One GET on a fresh connection, read to its end through a small buffer (nothing is kept).
inline Answer get(std::uint16_t port, const std::string& host, const std::string& target) {
  Answer answer;
  const auto start = Clock::now();
  int fd = connect_loopback(port);
  if (fd < 0) return answer;
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  static thread_local char buffer[64 * 1024];
  std::string head;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    if (answer.bytes < 16) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
    answer.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (head.size() >= 12 && head.starts_with("HTTP/1.1 ")) answer.status = std::stoi(head.substr(9, 3));
  answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return answer;
}

// A field of /proc/self/status in KiB ("VmHWM:", for instance), or -1.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

inline double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// tests/fixtures/control_ui/embed_server.py on the port given, a child process until destroyed.
class EmbedServer {
 public:
  explicit EmbedServer(std::uint16_t port) : port_(port) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const std::string text = std::to_string(port);
      ::execlp("python3", "python3", TD_SOURCE_DIR "/tests/fixtures/control_ui/embed_server.py", text.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char ready[16] = {};
    if (::read(out[0], ready, sizeof ready - 1) <= 0) std::exit(1);
    ::close(out[0]);
  }
  ~EmbedServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EmbedServer(const EmbedServer&) = delete;
  EmbedServer& operator=(const EmbedServer&) = delete;
  // The address of one of its paths, percent-encoded for a query.
  std::string url(std::string_view path) const { return fmt::format("http%3A%2F%2F127.0.0.1%3A{}{}", port_, path); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// "<how many> x <status> (slowest <s>)" for each status seen.
inline std::string statuses(const std::vector<Answer>& answers) {
  std::map<int, std::pair<int, double>> counts;  // status: how many, the slowest
  for (const Answer& a : answers) {
    auto& [count, slowest] = counts[a.status];
    ++count;
    slowest = std::max(slowest, a.seconds);
  }
  std::string text;
  for (const auto& [status, seen] : counts) {
    text += fmt::format("{}{} x {} (slowest {:.2f} s)", text.empty() ? "" : ", ", seen.first, status, seen.second);
  }
  return text;
}

// Median and worst of 20 GETs of `target` on fresh connections, printed with `what`.
inline void time_get(const std::string& what, std::uint16_t port, const std::string& target) {
  std::vector<double> samples;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const Answer answer = get(port, "127.0.0.1", target);
    if (answer.status != 0) samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    fmt::print("GET {} {}: no answer\n", target, what);
    return;
  }
  fmt::print("GET {} {}: median {:.1f} ms, worst {:.1f} ms ({} answers)\n", target, what, samples[samples.size() / 2],
             samples.back(), samples.size());
}

}  // namespace td::bench
