// What pages shown through the proxy's web-view hosts ("<label>.wvp.localhost") can cost the
// program: the real proxy server and the real control server (with GET /auth-token) in this
// process, against the embedding tests' page server (tests/fixtures/control_ui/embed_server.py, a
// child process of its own).
//
//   bench_wvp_hosts [clients] [MiB] [hanging] [half-sent]
//
// 1. `clients` (default 40) callers at once ask a web-view host for an HTML page of `MiB`
//    (default 30) MiB and read it to its end through a 64 KiB buffer; prints this process's peak
//    resident memory before and during (VmHWM, reset through /proc/self/clear_refs first) and how
//    the callers were answered.
// 2. `hanging` (default 20) callers ask a web-view host for a page that never answers, and beside
//    them GET /auth-token of the control server is timed on fresh connections: median and worst of
//    20, alone and beside.
// 3. `half-sent` (default 1500) connections to the proxy each send the start of a request head
//    and then nothing; beside them GET /health of the proxy is timed the same way.
//
// The page server is on loopback, which the web-view hosts never fetch from; the benchmark lets
// its port through the way the tests do (a build without that rule fetches it anyway).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/tasks.h"
#include "cloud/session_routes.h"
#include "control_bench.h"
#include "private_appdata.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/server/proxy_server.h"
#include "support/free_port.h"
#if __has_include("net/fetch_turns.h")
#include "net/fetch_turns.h"
#define TD_BENCH_FETCH_LIMITS 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  std::uint64_t bytes = 0;  // everything read, head included
  double seconds = 0;       // from connect to the end of the answer
};

// One GET on a fresh connection, read to its end through a small buffer (nothing is kept).
Answer get(std::uint16_t port, const std::string& host, const std::string& target) {
  Answer answer;
  const auto start = Clock::now();
  int fd = td::bench::connect_loopback(port);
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

void time_get(const std::string& what, std::uint16_t port, const std::string& target) {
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

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 40;
  const int size_mib = argc > 2 ? std::atoi(argv[2]) : 30;
  const int hanging = argc > 3 ? std::atoi(argv[3]) : 20;
  const int half_sent = argc > 4 ? std::atoi(argv[4]) : 1500;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  td::bench::PrivateAppdata appdata;
  PageServer pages(td::testing_support::free_port());
#ifdef TD_BENCH_FETCH_LIMITS
  td::net::CallerFetchLimits limits = *td::net::caller_fetch_limits().get();
  limits.fixture_ports = {pages.port()};
  td::net::caller_fetch_limits().install(std::move(limits));
#endif
  // GET /auth-token reads the session file on the blocking pool, as many routes do.
  td::cloud::install_session_routes();
  auto control = td::bench::start_control();
  const std::uint16_t control_port = control->wait_bound().value_or(0);
  std::atomic<std::uint16_t> proxy_port{0};
  boost::asio::co_spawn(td::base::task_executor(),
                        td::proxy::start_proxy_server(0, [&](std::uint16_t p) { proxy_port = p; }),
                        boost::asio::detached);
  for (int i = 0; i < 2000 && proxy_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (control_port == 0 || proxy_port == 0) return 1;
  const std::uint16_t proxy = proxy_port;
  const std::string host =
      td::proxy::wvp_label(fmt::format("http://127.0.0.1:{}", pages.port())) + fmt::format(".wvp.localhost:{}", proxy);

  // A first fetch, so that what every fetch sets up once (libcurl, the pools) is in the baseline.
  fmt::print("warm-up: {}\n", statuses({get(proxy, host, "/page?body=x")}));
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const long before = status_kib("VmHWM:");
  const auto started = Clock::now();
  std::vector<Answer> answers(static_cast<std::size_t>(clients));
  {
    std::vector<std::jthread> threads;
    for (auto& answer : answers) {
      threads.emplace_back([&answer, proxy, &host, size_mib] { answer = get(proxy, host, fmt::format("/huge?mb={}", size_mib)); });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long peak = status_kib("VmHWM:");
  std::uint64_t bytes = 0;
  for (const Answer& a : answers) bytes += a.bytes;
  fmt::print("{} callers x {} MiB through a web-view host: peak resident {:.0f} MiB before, {:.0f} MiB during "
             "(+{:.0f} MiB); answers {}; {:.0f} MiB passed on in {:.1f} s\n",
             clients, size_mib, mib(before), mib(peak), mib(peak - before), statuses(answers),
             static_cast<double>(bytes) / (1024.0 * 1024.0), seconds);

  time_get("alone", control_port, "/auth-token");
  std::vector<Answer> hung(static_cast<std::size_t>(hanging));
  {
    std::vector<std::jthread> threads;
    for (auto& answer : hung) threads.emplace_back([&answer, proxy, &host] { answer = get(proxy, host, "/hang"); });
    // Every hanging caller has been taken in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    time_get(fmt::format("beside {} hanging web-view fetches", hanging), control_port, "/auth-token");
    get(pages.port(), "127.0.0.1", "/release");
  }
  fmt::print("hanging callers' answers: {}\n", statuses(hung));

  time_get("on the proxy alone", proxy, "/health");
  std::vector<int> idle;
  for (int i = 0; i < half_sent; ++i) {
    const int fd = td::bench::connect_loopback(proxy);
    if (fd < 0) break;
    static constexpr std::string_view kStart = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (::write(fd, kStart.data(), kStart.size()) < 0) {
      ::close(fd);
      break;
    }
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  time_get(fmt::format("on the proxy beside {} half-sent requests", idle.size()), proxy, "/health");
  for (int fd : idle) ::close(fd);
  return 0;
}
