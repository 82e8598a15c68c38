// The reverse proxy against nginx on this machine, over loopback only.
//
//   HTTP: nginx serves a 1 KiB file; wrk (keep-alive) fetches it through nginx's proxy_pass (its
//   default upstream settings: a new connection per request) and through our /proxy/<port>/ path
//   (upstream connections kept alive and judged once each), the two in turn. The file server runs
//   as the running account, root too, as the user's own servers that the proxy relays do; any
//   answer that is not 2xx fails the benchmark: a ratio over refusals measures nothing. The file server is an nginx of its own, apart from the
//   proxying one: in one nginx the proxy's workers would accept their own upstream connections,
//   often without waking a sleeping worker, while every connection of our proxy woke one (0.6
//   context switches per request against 0.1), so the comparison measured where the upstream ran,
//   not the proxies. Each nginx runs as many workers as our run time has threads.
//   WebSocket: round trips of 64 B and 16 KiB messages to a Beast echo server, directly, through
//   our relay and through nginx, one on each in turn over a connection to each.
//
// Usage: bench_proxy [seconds of wrk per server, default 10, each proxy in two runs of half; 0: WebSocket only]
//                    [round trips per WebSocket run, default 5000]
//                    [WebSocket repeats, default 1: each repeat opens new connections to all three]
// Needs nginx and wrk on PATH (scripts/setup.sh does not install them); run an optimised build.
// TD_BENCH_THREADS sets the run time's threads, TD_BENCH_VERBOSE=1 prints wrk's whole output, and
// TD_BENCH_SERVE_SECONDS=<n> only starts the servers, prints their ports and serves for n seconds.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/child_process.h"
#include "nginx_wrk.h"
#include "net/io_threads.h"
#include "proxy/server/proxy_server.h"

namespace {

using td::bench::free_port;
using td::bench::run_wrk;
using td::bench::settle;
using td::bench::wait_until_listening;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct LatencyFigures {
  double median_us = 0;
  double p99_us = 0;
};

using WsClient = websocket::stream<tcp::socket>;

// A Beast WebSocket client with Nagle's algorithm off, as the relay's own sockets have it.
asio::awaitable<std::expected<std::unique_ptr<WsClient>, std::string>> connect_ws(std::uint16_t port,
                                                                               std::string target) {
  auto socket = std::make_unique<WsClient>(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await socket->next_layer().async_connect({asio::ip::address_v4::loopback(), port},
                                                                  asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::unexpected(connect_ec.message());
  socket->next_layer().set_option(tcp::no_delay(true));
  socket->binary(true);
  auto [handshake_ec] = co_await socket->async_handshake(fmt::format("127.0.0.1:{}", port), target,
                                                         asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) co_return std::unexpected(handshake_ec.message());
  co_return socket;
}

// One message there and back, in microseconds.
asio::awaitable<std::expected<double, std::string>> round_trip(WsClient& socket, const std::string& message,
                                                              beast::flat_buffer& echoed) {
  const auto start = Clock::now();
  auto [write_ec, written] = co_await socket.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return std::unexpected(write_ec.message());
  echoed.clear();
  auto [read_ec, read] = co_await socket.async_read(echoed, asio::as_tuple(asio::use_awaitable));
  if (read_ec || read != message.size()) co_return std::unexpected(read_ec ? read_ec.message() : "short echo");
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Round trips over one connection to each target, taken in turn (one on each, the order
// reversed every time), so that whatever else the machine does in the meantime falls on all of
// them alike instead of on whichever ran while it happened.
asio::awaitable<std::expected<std::vector<LatencyFigures>, std::string>> interleaved_round_trips(
    std::vector<std::pair<std::uint16_t, std::string>> targets, std::size_t bytes, int rounds) {
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (const auto& [port, target] : targets) {
    auto socket = co_await connect_ws(port, target);
    if (!socket) co_return std::unexpected(socket.error());
    sockets.push_back(std::move(*socket));
  }
  const std::string message(bytes, 'm');
  beast::flat_buffer echoed;
  std::vector<std::vector<double>> samples(sockets.size());
  for (auto& s : samples) s.reserve(static_cast<std::size_t>(rounds));
  for (int i = -200; i < rounds; ++i) {  // the first 200 warm up
    for (std::size_t k = 0; k < sockets.size(); ++k) {
      const std::size_t which = i % 2 == 0 ? k : sockets.size() - 1 - k;
      auto took = co_await round_trip(*sockets[which], message, echoed);
      if (!took) co_return std::unexpected(took.error());
      if (i >= 0) samples[which].push_back(*took);
    }
  }
  std::vector<LatencyFigures> figures;
  for (std::size_t k = 0; k < sockets.size(); ++k) {
    co_await sockets[k]->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    std::sort(samples[k].begin(), samples[k].end());
    figures.push_back({samples[k][samples[k].size() / 2], samples[k][samples[k].size() * 99 / 100]});
  }
  co_return figures;
}

// A Beast WebSocket echo server with Nagle's algorithm off.
asio::awaitable<void> echo_session(tcp::socket connection) {
  connection.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> socket(std::move(connection));
  auto [accept_ec] = co_await socket.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_ec, n] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    socket.binary(socket.got_binary());
    auto [write_ec, written] = co_await socket.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
  }
}

asio::awaitable<void> echo_server(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, connection] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(connection)), asio::detached);
  }
}

std::string file_server(const fs::path& dir, std::uint16_t files) {
  return fmt::format(R"(  server {{
    listen 127.0.0.1:{files};
    root {dir}/www;
  }}
)",
                     fmt::arg("dir", dir.string()), fmt::arg("files", files));
}

std::string proxy_servers(std::uint16_t files, std::uint16_t proxy, std::uint16_t echo) {
  return fmt::format(R"(  server {{
    listen 127.0.0.1:{proxy};
    location / {{ proxy_pass http://127.0.0.1:{files}; }}
    location /ws {{
      proxy_pass http://127.0.0.1:{echo};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
    }}
  }}
)",
                     fmt::arg("files", files), fmt::arg("proxy", proxy), fmt::arg("echo", echo));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // 0 seconds: WebSocket round trips only.
  const int seconds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(100, std::atoi(argv[2])) : 5000;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const unsigned threads = td::bench::run_time_threads();
  const fs::path dir = td::bench::make_bench_dir("td-proxy-bench");
  const fs::path upstream_dir = td::bench::make_bench_dir("td-proxy-bench-upstream");
  if (dir.empty() || upstream_dir.empty()) return 2;
  std::ofstream(upstream_dir / "www/file.bin") << std::string(1024, 'x');
  ::chmod((upstream_dir / "www/file.bin").c_str(), 0644);

  // The WebSocket echo.
  td::net::IoThreads echo_threads(1);
  tcp::acceptor echo_acceptor(echo_threads.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t echo_port = echo_acceptor.local_endpoint().port();
  asio::co_spawn(echo_threads.context(), echo_server(std::move(echo_acceptor)), asio::detached);

  const std::uint16_t files = free_port();
  const std::uint16_t nginx_proxy = free_port();
  auto upstream = td::bench::start_nginx(
      upstream_dir, td::bench::nginx_config(upstream_dir, threads, file_server(upstream_dir, files)));
  auto nginx =
      td::bench::start_nginx(dir, td::bench::nginx_config(dir, threads, proxy_servers(files, nginx_proxy, echo_port)));
  const auto remove_dirs = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(upstream_dir, ec);
  };
  if (!upstream || !nginx || !wait_until_listening(files) || !wait_until_listening(nginx_proxy)) {
    fmt::print(stderr, "nginx did not start: {}\n",
               !upstream ? upstream.error() : !nginx ? nginx.error() : std::string("no listener"));
    if (upstream) upstream->end_group();
    if (nginx) nginx->end_group();
    remove_dirs();
    return 2;
  }

  // Our proxy on a run time as large as the application's.
  asio::thread_pool runtime(threads);
  std::promise<std::uint16_t> bound;
  asio::co_spawn(runtime, td::proxy::start_proxy_server(0, [&](std::uint16_t p) { bound.set_value(p); }),
                 asio::detached);
  const std::uint16_t ours = bound.get_future().get();

  if (const char* serve = std::getenv("TD_BENCH_SERVE_SECONDS")) {
    // For looking at the servers by hand: print the addresses and keep serving.
    fmt::print("file http://127.0.0.1:{}/file.bin nginx-proxy {} ours {} echo {}\n", files, nginx_proxy, ours,
               echo_port);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(serve)));
    nginx->end_group();
    upstream->end_group();
    remove_dirs();
    return 0;
  }
  fmt::print("cores {}, run-time threads {}, nginx workers {}; wrk -t4 -c32 -d{}s, keep-alive\n",
             std::thread::hardware_concurrency(), threads, threads, seconds);
  if (seconds > 0) {
    settle();
    const auto direct = run_wrk(fmt::format("http://127.0.0.1:{}/file.bin", files), seconds);
    if (!direct) return 1;
    settle();
    // The two proxies in four runs of half the time each, in the order nginx, ours, ours, nginx,
    // so that both meet alike what else the machine does and the upstream connections of the run
    // before that are still closing (each proxied request opens one).
    const std::string nginx_url = fmt::format("http://127.0.0.1:{}/file.bin", nginx_proxy);
    const std::string ours_url = fmt::format("http://127.0.0.1:{}/proxy/{}/file.bin", ours, files);
    std::vector<td::bench::WrkFigures> via_nginx;
    std::vector<td::bench::WrkFigures> via_ours;
    for (const bool ours_turn : {false, true, true, false}) {
      auto figures = run_wrk(ours_turn ? ours_url : nginx_url, std::max(1, seconds / 2));
      if (!figures) return 1;
      (ours_turn ? via_ours : via_nginx).push_back(*figures);
    }
    const auto mean = [](const std::vector<td::bench::WrkFigures>& runs) {
      return (runs[0].requests_per_second + runs[1].requests_per_second) / 2;
    };
    const auto p99s = [](const std::vector<td::bench::WrkFigures>& runs) {
      return fmt::format("{}, {}{}{}", runs[0].p99, runs[1].p99, runs[0].errors, runs[1].errors);
    };
    fmt::print("HTTP 1 KiB     req/s      p99 (of each run)\n");
    fmt::print("  nginx file   {:9.0f}  {}{}\n", direct->requests_per_second, direct->p99, direct->errors);
    fmt::print("  nginx proxy  {:9.0f}  {}\n", mean(via_nginx), p99s(via_nginx));
    fmt::print("  our proxy    {:9.0f}  {}\n", mean(via_ours), p99s(via_ours));
    long failed = direct->failed;
    for (const auto* runs : {&via_nginx, &via_ours}) {
      for (const auto& run : *runs) failed += run.failed;
    }
    if (failed > 0) {
      fmt::print(stderr, "{} requests were not answered 2xx (see above): no ratio\n", failed);
      return 1;
    }
    fmt::print("  ratio ours/nginx proxy: {:.2f}\n", mean(via_ours) / mean(via_nginx));
  }

  fmt::print("WebSocket round trips ({} each): median / p99 in microseconds\n", rounds);
  // Per message size, each repeat's ratio: where the scheduler puts the three servers' threads
  // moves a repeat's figures more than either server does, so the summary is their median.
  std::map<std::size_t, std::vector<double>> ratios;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    for (std::size_t bytes : {std::size_t{64}, std::size_t{16 * 1024}}) {
      const std::vector<const char*> names{"direct", "our relay", "nginx"};
      asio::io_context io;
      auto result = asio::co_spawn(io,
                                   interleaved_round_trips({{echo_port, "/"},
                                                            {ours, fmt::format("/proxy/{}/", echo_port)},
                                                            {nginx_proxy, "/ws"}},
                                                           bytes, rounds),
                                   asio::use_future);
      io.run();
      auto figures = result.get();
      if (!figures) {
        fmt::print(stderr, "WebSocket round trips failed: {}\n", figures.error());
        return 1;
      }
      const std::vector<LatencyFigures>& measured = *figures;
      for (std::size_t k = 0; k < measured.size(); ++k) {
        fmt::print("  {:>6} B  {:<10} {:8.1f} / {:8.1f}   added median {:+6.1f}%\n", bytes, names[k],
                   measured[k].median_us, measured[k].p99_us,
                   100.0 * (measured[k].median_us / measured.front().median_us - 1.0));
      }
      ratios[bytes].push_back(measured[1].median_us / measured[2].median_us);
      fmt::print("  {:>6} B  ratio our relay/nginx median: {:.2f}\n", bytes, ratios[bytes].back());
    }
  }
  if (repeats > 1) {
    for (auto& [bytes, values] : ratios) {
      std::sort(values.begin(), values.end());
      fmt::print("  {:>6} B  over {} repeats: ratio median {:.2f} (lowest {:.2f}, highest {:.2f})\n", bytes,
                 values.size(), values[values.size() / 2], values.front(), values.back());
    }
  }
  nginx->end_group();
  upstream->end_group();
  runtime.stop();
  runtime.join();
  echo_threads.stop();
  remove_dirs();
  return 0;
}
