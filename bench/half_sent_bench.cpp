// The proxy's GET /health beside connections that sent half a request and then nothing: the real
// proxy server in this process.
//
//   bench_half_sent [requests] [half-sent counts...]
//
// For each count (default 1, 10 and 1500), that many connections to the proxy each send the start
// of a request head and then nothing; beside them `requests` (default 200) GET /health with
// "Connection: close" go one after another, each on a fresh connection: median, 99th percentile,
// worst, and how many took 100 ms or more. Every health answer says whether the cloud service
// answers, asked anew each time, so each count runs twice: with the cloud service named as the
// program names it (a name lookup on every health request, at the mercy of this computer's
// resolver), and with TD_FERRIN_HOST an address where nothing listens (no lookup, refused at
// once), which leaves what the proxy itself costs.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/tasks.h"
#include "control_bench.h"
#include "embed_bench.h"
#include "private_appdata.h"
#include "proxy/outward/cloud_forwarders.h"
#include "proxy/server/proxy_server.h"

namespace {

using namespace td::bench;

void time_health(std::uint16_t proxy, int requests, const std::string& what) {
  std::vector<double> samples;
  int unanswered = 0;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    const Answer answer = get(proxy, "127.0.0.1", "/health");
    if (answer.status != 200) {
      ++unanswered;
      continue;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    fmt::print("{}: no answer\n", what);
    return;
  }
  const auto slow = std::count_if(samples.begin(), samples.end(), [](double ms) { return ms >= 100; });
  fmt::print("{}: median {:.1f} ms, p99 {:.1f} ms, worst {:.1f} ms, {} of {} at 100 ms or more{}\n", what,
             samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)],
             samples.back(), slow, samples.size(), unanswered ? fmt::format(", {} not 200", unanswered) : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 1500};
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  PrivateAppdata appdata;
  std::atomic<std::uint16_t> proxy_port{0};
  boost::asio::co_spawn(td::base::task_executor(),
                        td::proxy::start_proxy_server(0, [&](std::uint16_t p) { proxy_port = p; }),
                        boost::asio::detached);
  for (int i = 0; i < 2000 && proxy_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (proxy_port == 0) return 1;
  const std::uint16_t proxy = proxy_port;
  const std::string named = td::proxy::ferrin_host();

  for (int count : counts) {
    std::vector<int> idle;
    for (int i = 0; i < count; ++i) {
      const int fd = connect_loopback(proxy);
      if (fd < 0) break;
      static constexpr std::string_view kStart = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (::write(fd, kStart.data(), kStart.size()) < 0) {
        ::close(fd);
        break;
      }
      idle.push_back(fd);
    }
    // Every half-sent connection has been taken in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const bool lookup : {true, false}) {
      if (lookup) {
        ::unsetenv("TD_FERRIN_HOST");
      } else {
        ::setenv("TD_FERRIN_HOST", "127.0.0.1:1", 1);
      }
      time_health(proxy, requests,
                  fmt::format("{} x GET /health beside {} half-sent, cloud {}", requests, idle.size(),
                              lookup ? named + " (looked up)" : std::string("127.0.0.1:1 (no lookup)")));
    }
    for (int fd : idle) ::close(fd);
  }
  return 0;
}
