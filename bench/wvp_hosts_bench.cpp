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
#include "embed_bench.h"
#include "private_appdata.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/server/proxy_server.h"
#include "support/free_port.h"
#if __has_include("net/fetch_turns.h")
#include "net/fetch_turns.h"
#define TD_BENCH_FETCH_LIMITS 1
#endif

namespace {

using namespace td::bench;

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
  EmbedServer pages(td::testing_support::free_port());
#ifdef TD_BENCH_FETCH_LIMITS
  td::proxy::RouterOptions router{
      .caller_fetches = std::make_shared<td::net::CallerFetches>(
          td::base::system_clock(), td::net::CallerFetchLimits{.fixture_ports = {pages.port()}})};
#else
  td::proxy::RouterOptions router;
#endif
  // GET /auth-token reads the session file on the blocking pool, as many routes do.
  td::cloud::install_session_routes();
  auto control = td::bench::start_control();
  const std::uint16_t control_port = control->wait_bound().value_or(0);
  std::atomic<std::uint16_t> proxy_port{0};
  boost::asio::co_spawn(td::base::task_executor(),
                        td::proxy::start_proxy_server(0, [&](std::uint16_t p) { proxy_port = p; },
                                                                      td::proxy::proxy_connection_threads(), router),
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
