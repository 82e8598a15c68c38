// The control API's GET /health, served by the real control server with this build's route
// table, for two measurements run on demand (build with -DCMAKE_BUILD_TYPE=RelWithDebInfo):
//
//   bench_control_health serve [port]
//       serves until SIGINT/SIGTERM and prints "port <n>"; health_throughput.sh points wrk at it.
//   bench_control_health peer-latency [connections] [samples]
//       opens `connections` (default 3000) connections in a burst and keeps them open, while a
//       second client times `samples` (default 200) GET /health on fresh connections; prints the
//       median and the 90th percentile, during the burst and once every connection is open.
//
// Each fresh connection goes through the peer check, so this is where the cost of finding a
// connection's owner shows.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control_bench.h"
#include "private_appdata.h"

namespace {

using Clock = std::chrono::steady_clock;

// One GET /health on a fresh connection: the time from connect to the end of the answer.
std::optional<double> timed_health(std::uint16_t port) {
  const auto start = Clock::now();
  int fd = td::bench::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  static constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* phase, std::vector<double> samples, int failures) {
  if (samples.empty()) {
    fmt::print("{}: no answers ({} failed)\n", phase, failures);
    return;
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  fmt::print("{}: {} answers, {} failed, median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms\n", phase, samples.size(),
             failures, at(0.5), at(0.9), samples.back());
}

int peer_latency(int connections, int samples) {
  auto server = td::bench::start_control(0);
  const std::uint16_t port = server->wait_bound().value_or(0);
  if (port == 0) return 1;

  std::atomic<bool> burst_done{false};
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(connections));
  std::thread burst([&] {
    for (int i = 0; i < connections; ++i) {
      int fd = td::bench::connect_loopback(port);
      if (fd >= 0) held.push_back(fd);
    }
    burst_done = true;
  });

  std::vector<double> during;
  int during_failed = 0;
  while (!burst_done && static_cast<int>(during.size()) < samples) {
    if (auto ms = timed_health(port)) {
      during.push_back(*ms);
    } else {
      ++during_failed;
    }
  }
  burst.join();
  // Let the server take in the rest of the burst before the second phase.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> after;
  int after_failed = 0;
  for (int i = 0; i < samples; ++i) {
    if (auto ms = timed_health(port)) {
      after.push_back(*ms);
    } else {
      ++after_failed;
    }
  }
  fmt::print("{} connections opened ({} held)\n", connections, held.size());
  report("GET /health while they open", std::move(during), during_failed);
  report("GET /health with them open", std::move(after), after_failed);
  for (int fd : held) ::close(fd);
  server->stop();
  return 0;
}

int serve(std::uint16_t port) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto server = td::bench::start_control(port);
  const std::uint16_t bound = server->wait_bound().value_or(0);
  if (bound == 0) return 1;
  fmt::print("port {}\n", bound);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const td::bench::PrivateAppdata appdata;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
  if (mode == "peer-latency") {
    return peer_latency(argc > 2 ? std::atoi(argv[2]) : 3000, argc > 3 ? std::atoi(argv[3]) : 200);
  }
  std::fprintf(stderr, "usage: %s serve [port] | peer-latency [connections] [samples]\n", argv[0]);
  return 2;
}
