#pragma once

// What the benchmarks against nginx share: free loopback ports, waiting for a listener, one wrk
// run read into figures, a wait for the kernel's TIME_WAIT list to drain between runs, and nginx
// run from a private configuration in a process group that an interrupted benchmark takes down.
// Needs nginx and wrk on PATH (scripts/setup.sh installs them).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/child_process.h"

namespace td::bench {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

inline bool wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct WrkFigures {
  double requests_per_second = 0;
  std::string p99;
  std::string errors;
  long failed = 0;  // answers that were not 2xx or 3xx, and socket errors
};

inline std::optional<WrkFigures> run_wrk(const std::string& url, int seconds) {
  auto result = base::run({.argv = {"wrk", "-t4", "-c32", fmt::format("-d{}s", seconds), "--latency", url},
                           .combine_output = true},
                          std::chrono::seconds(seconds + 30));
  if (!result || !result->success()) {
    fmt::print(stderr, "wrk failed for {}: {}\n", url, result ? result->out : result.error());
    return std::nullopt;
  }
  if (std::getenv("TD_BENCH_VERBOSE")) fmt::print("{}\n{}\n", url, result->out);
  WrkFigures figures;
  std::smatch match;
  if (std::regex_search(result->out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(match[1]);
  }
  if (std::regex_search(result->out, match, std::regex(R"(\n\s+99%\s+(\S+))"))) figures.p99 = match[1];
  if (std::regex_search(result->out, match, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    figures.errors = fmt::format(" ({} non-2xx answers!)", match[1].str());
    figures.failed += std::stol(match[1]);
  }
  if (std::regex_search(result->out, match,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    const long socket_errors = std::stol(match[1]) + std::stol(match[2]) + std::stol(match[3]) + std::stol(match[4]);
    if (socket_errors > 0) figures.errors += fmt::format(" ({} socket errors!)", socket_errors);
    figures.failed += socket_errors;
  }
  return figures;
}

// Waits (at most 70 s) until the connections closed by the last run have left TIME_WAIT: every
// new connection to our servers is checked against the kernel's socket table, whose length
// would otherwise count against whoever runs next.
inline void settle() {
  for (int i = 0; i < 700; ++i) {
    std::ifstream stats("/proc/net/sockstat");
    std::string line;
    long waiting = 0;
    while (std::getline(stats, line)) {
      std::smatch match;
      if (std::regex_search(line, match, std::regex(R"(^TCP:.* tw (\d+))"))) waiting = std::stol(match[1]);
    }
    if (waiting < 1000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// As many threads as the application's shared run time (TD_BENCH_THREADS overrides).
inline unsigned run_time_threads() {
  if (const char* given = std::getenv("TD_BENCH_THREADS")) return static_cast<unsigned>(std::atoi(given));
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

// A fresh folder under the temporary folder (nginx's prefix) with "www" in it, both readable by
// nginx's workers, which may run as another user; empty when it cannot be made.
inline std::filesystem::path make_bench_dir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "www");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "www").c_str(), 0755);
  return dir;
}

// An nginx configuration of `workers` workers whose every file lives in `dir`, with these servers
// inside its http block. Started as root, nginx's workers would leave for nobody; they stay the
// running account's, as a server of the user's own that the proxy relays is.
inline std::string nginx_config(const std::filesystem::path& dir, unsigned workers, const std::string& servers) {
  const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  return user + fmt::format(R"(daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
{servers}}}
)",
                     fmt::arg("workers", workers), fmt::arg("dir", dir.string()), fmt::arg("servers", servers));
}

namespace detail {
// nginx runs in a process group of its own; an interrupted benchmark takes it down too.
inline volatile sig_atomic_t nginx_group = 0;
extern "C" inline void end_nginx(int signal_number) {
  if (nginx_group > 0) ::kill(-nginx_group, SIGTERM);
  ::_exit(128 + signal_number);
}
}  // namespace detail

// nginx -p <dir> -c <dir>/nginx.conf, the configuration written first; its error log in <dir>.
inline std::expected<base::Child, std::string> start_nginx(const std::filesystem::path& dir, const std::string& config) {
  std::ofstream(dir / "nginx.conf") << config;
  auto nginx = base::Child::spawn({.argv = {"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                            (dir / "error.log").string()},
                                   .stdout_mode = base::OutputMode::discard,
                                   .stderr_mode = base::OutputMode::inherit});
  if (nginx) {
    detail::nginx_group = nginx->pid();
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, detail::end_nginx);
  }
  return nginx;
}

}  // namespace td::bench
