// What callers of GET /webview-proxy can cost the program: the real control server with this
// build's route table and the web-view routes, in this process, against the embedding tests'
// page server (tests/fixtures/control_ui/embed_server.py, a child process of its own).
//
//   bench_webview_proxy [clients] [MiB] [hanging]
//
// 1. `clients` (default 40) callers at once ask the proxy for a page of `MiB` (default 30) MiB and
//    read it to its end through a 64 KiB buffer; prints this process's peak resident memory
//    before and during (VmHWM, reset through /proc/self/clear_refs first) and how the callers
//    were answered.
// 2. `hanging` (default 20) callers ask the proxy for a page that never answers, and beside them
//    GET /auth-token is timed on fresh connections: median and worst of 20, before and beside.
//
// The page server is on loopback, which the program never fetches from; the benchmark lets its
// port through the way the embedding tests do.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/session_routes.h"
#include "control/ui/ui_routes.h"
#include "control_bench.h"
#include "private_appdata.h"
#include "support/free_port.h"
#if __has_include("net/fetch_turns.h")
#include "net/fetch_turns.h"
#define TD_BENCH_FETCH_LIMITS 1
#elif __has_include("control/ui/embed_fetch.h")
#include "control/ui/embed_fetch.h"
#define TD_BENCH_FETCH_SETTINGS 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  std::uint64_t bytes = 0;  // everything read, head included
  double seconds = 0;       // from connect to the end of the answer
};

// One GET on a fresh connection, read to its end through a small buffer (nothing is kept).
Answer get(std::uint16_t port, const std::string& target) {
  Answer answer;
  const auto start = Clock::now();
  int fd = td::bench::connect_loopback(port);
  if (fd < 0) return answer;
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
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

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

class PageServer {
 public:
  explicit PageServer(std::uint16_t port) : port_(port) {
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
  ~PageServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view path) const { return fmt::format("http%3A%2F%2F127.0.0.1%3A{}{}", port_, path); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

std::string statuses(const std::vector<Answer>& answers) {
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

std::vector<Answer> at_once(int callers, std::uint16_t port, const std::string& target) {
  std::vector<Answer> answers(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&answer, port, target] { answer = get(port, target); });
  for (auto& thread : threads) thread.join();
  return answers;
}

void time_auth_token(const char* phase, std::uint16_t port) {
  std::vector<double> samples;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const Answer answer = get(port, "/auth-token");
    if (answer.status != 0) samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    fmt::print("GET /auth-token {}: no answer\n", phase);
    return;
  }
  fmt::print("GET /auth-token {}: median {:.1f} ms, worst {:.1f} ms ({} answers)\n", phase, samples[samples.size() / 2],
             samples.back(), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 40;
  const int size_mib = argc > 2 ? std::atoi(argv[2]) : 30;
  const int hanging = argc > 3 ? std::atoi(argv[3]) : 20;
  td::bench::PrivateAppdata appdata;
  PageServer pages(td::testing_support::free_port());

  td::control::ui::install_embed_routes();
  // GET /auth-token reads the session file on the blocking pool, as many routes do.
  td::cloud::install_session_routes();
#if defined(TD_BENCH_FETCH_LIMITS)
  td::net::CallerFetchLimits settings = *td::net::caller_fetch_limits().get();
  settings.fixture_ports = {pages.port()};
  td::net::caller_fetch_limits().install(std::move(settings));
#elif defined(TD_BENCH_FETCH_SETTINGS)
  td::control::ui::EmbedFetchSettings settings = *td::control::ui::embed_fetch_settings().get();
  settings.fixture_ports = {pages.port()};
  td::control::ui::embed_fetch_settings().install(std::move(settings));
#endif
  auto server = td::bench::start_control();
  const std::uint16_t port = server->wait_bound().value_or(0);
  if (port == 0) return 1;

  // A first fetch, so that what every fetch sets up once (libcurl, the pools) is in the baseline.
  get(port, "/webview-proxy?url=" + pages.url("/page%3Fbody%3Dx"));
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const long before = status_kib("VmHWM:");
  const auto started = Clock::now();
  const auto answers = at_once(clients, port, "/webview-proxy?url=" + pages.url(fmt::format("/huge%3Fmb%3D{}", size_mib)));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long peak = status_kib("VmHWM:");
  std::uint64_t bytes = 0;
  for (const Answer& a : answers) bytes += a.bytes;
  fmt::print("{} callers x {} MiB: peak resident {:.0f} MiB before, {:.0f} MiB during (+{:.0f} MiB); answers {}; "
             "{:.0f} MiB passed on in {:.1f} s\n",
             clients, size_mib, mib(before), mib(peak), mib(peak - before), statuses(answers),
             static_cast<double>(bytes) / (1024.0 * 1024.0), seconds);

  time_auth_token("alone", port);
  std::vector<Answer> hung(static_cast<std::size_t>(hanging));
  std::vector<std::thread> threads;
  for (auto& answer : hung) {
    threads.emplace_back([&answer, port, &pages] { answer = get(port, "/webview-proxy?url=" + pages.url("/hang")); });
  }
  // Every hanging caller has been taken in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  time_auth_token(fmt::format("beside {} hanging fetches", hanging).c_str(), port);
  get(pages.port(), "/release");
  for (auto& thread : threads) thread.join();
  fmt::print("hanging callers' answers: {}\n", statuses(hung));
  return 0;
}
