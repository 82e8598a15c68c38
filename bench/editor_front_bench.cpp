// What the editor's front adds to code-server: the front (the editor port: admission by the
// kernel's owner of the connecting socket, the proxy's relay over a kept code-server connection)
// against code-server's own Unix socket, over loopback only.
//
//   WebSocket: round trips of 64 B and 16 KiB messages to a Beast echo server on a Unix socket,
//   directly on the socket and through the front, one on each in turn over a connection to each
//   (the order reversed every time), so that whatever else the machine does falls on both alike.
//   Page load: a real code-server's workbench page and every script and style sheet of its own
//   origin that the page names, fetched one after another over one kept-alive connection, directly
//   on code-server's socket and through the front, alternately; the median of the loads.
//
// Usage: bench_editor_front [round trips per size, default 5000] [page loads, default 40]
// TD_BENCH_CODE_SERVER names a code-server folder (lib/node, out/node/entry.js); by default the
// one tests/rig/unpack-code-server.sh unpacked. Without one, the page load is left out.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/child_process.h"
#include "net/io_threads.h"
#include "proxy/server/editor_front.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double p99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() * 99 / 100];
}

// The WebSocket echo on a Unix socket, as code-server's sockets are reached.
asio::awaitable<void> echo_session(local::socket connection) {
  websocket::stream<local::socket> socket(std::move(connection));
  auto [accept_ec] = co_await socket.async_accept(use_tuple);
  if (accept_ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_ec, n] = co_await socket.async_read(buffer, use_tuple);
    if (read_ec) co_return;
    socket.binary(socket.got_binary());
    auto [write_ec, written] = co_await socket.async_write(buffer.data(), use_tuple);
    if (write_ec) co_return;
  }
}

asio::awaitable<void> echo_server(local::acceptor acceptor) {
  for (;;) {
    auto [ec, connection] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(connection)), asio::detached);
  }
}

template <class Stream>
asio::awaitable<std::vector<double>> round_trips(websocket::stream<Stream>& socket, std::size_t bytes, int count) {
  const std::string message(bytes, 'm');
  beast::flat_buffer echoed;
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto [write_ec, written] = co_await socket.async_write(asio::buffer(message), use_tuple);
    if (write_ec) break;
    echoed.clear();
    auto [read_ec, read] = co_await socket.async_read(echoed, use_tuple);
    if (read_ec) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return samples;
}

// One round trip on each of the two connections in turn, `count` times, after 200 to warm up.
asio::awaitable<std::pair<std::vector<double>, std::vector<double>>> interleaved(
    websocket::stream<local::socket>& direct, websocket::stream<tcp::socket>& front, std::size_t bytes, int count) {
  std::vector<double> a, b;
  for (int i = -200; i < count; ++i) {
    std::vector<double> first, second;
    if (i % 2 == 0) {
      first = co_await round_trips(direct, bytes, 1);
      second = co_await round_trips(front, bytes, 1);
    } else {
      second = co_await round_trips(front, bytes, 1);
      first = co_await round_trips(direct, bytes, 1);
    }
    if (first.empty() || second.empty()) break;
    if (i >= 0) {
      a.push_back(first.front());
      b.push_back(second.front());
    }
  }
  co_return std::pair(std::move(a), std::move(b));
}

// GET of each path over one kept-alive connection; the bytes of all the answers, or 0 on a failure.
template <class Stream>
std::size_t load(Stream& stream, const std::string& host, const std::vector<std::string>& paths) {
  std::size_t bytes = 0;
  beast::flat_buffer buffer;
  for (const std::string& path : paths) {
    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, host);
    boost::system::error_code ec;
    http::write(stream, request, ec);
    if (ec) return 0;
    http::response_parser<http::string_body> parser;
    parser.body_limit(256ull * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec || parser.get().result_int() >= 400) return 0;
    bytes += parser.get().body().size();
  }
  return bytes;
}

// The page and the scripts and style sheets of its own origin that it names.
std::vector<std::string> page_and_assets(const std::string& html, const std::string& page) {
  std::vector<std::string> paths{page};
  std::set<std::string> seen;
  static const std::regex kAsset(R"re((?:src|href)="(\.?/[^"?#]+\.(?:js|css))")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kAsset); it != std::sregex_iterator(); ++it) {
    std::string path = (*it)[1];
    if (path.starts_with("./")) path = path.substr(1);
    if (seen.insert(path).second) paths.push_back(path);
  }
  return paths;
}

std::optional<fs::path> code_server_folder() {
  if (const char* named = std::getenv("TD_BENCH_CODE_SERVER"); named && *named) return fs::path(named);
  auto r = td::base::run({.argv = {std::string(TD_SOURCE_DIR) + "/tests/rig/unpack-code-server.sh"}},
                         std::chrono::seconds(300));
  if (!r || !r->success()) return std::nullopt;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return fs::path(out.substr(out.rfind('\n') + 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  const int loads = argc > 2 ? std::max(5, std::atoi(argv[2])) : 40;
  std::string pattern = (fs::temp_directory_path() / "td-front-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path dir(pattern);

  // The echo, and a front in front of it, each on threads of their own.
  td::net::IoThreads echo_threads(1);
  const fs::path echo_socket = dir / "echo.sock";
  local::acceptor echo_acceptor(echo_threads.context(), local::endpoint(echo_socket.native()));
  asio::co_spawn(echo_threads.context(), echo_server(std::move(echo_acceptor)), asio::detached);

  const auto start_front = [](td::net::IoThreads& threads, fs::path socket) {
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    td::proxy::EditorFrontOptions options;
    options.code_server_socket = std::move(socket);
    options.on_listening = [bound](std::uint16_t port) { bound->set_value(port); };
    asio::co_spawn(threads.context(),
                   td::proxy::run_editor_front(std::move(options),
                                               td::proxy::ConnectionThreads{
                                                   [&threads]() -> asio::any_io_executor { return threads.executor(); }}),
                   asio::detached);
    return bound->get_future().get();
  };
  td::net::IoThreads front_threads(2);
  const std::uint16_t echo_front = start_front(front_threads, echo_socket);

  fmt::print("WebSocket round trips ({} each): median / p99 in microseconds\n", rounds);
  for (std::size_t bytes : {std::size_t{64}, std::size_t{16 * 1024}}) {
    asio::io_context io;
    websocket::stream<local::socket> direct(io);
    direct.next_layer().connect(local::endpoint(echo_socket.native()));
    direct.binary(true);
    direct.handshake("127.0.0.1", "/");
    websocket::stream<tcp::socket> front(io);
    front.next_layer().connect({asio::ip::address_v4::loopback(), echo_front});
    front.next_layer().set_option(tcp::no_delay(true));
    front.binary(true);
    front.handshake(fmt::format("127.0.0.1:{}", echo_front), "/");
    auto figures = asio::co_spawn(io, interleaved(direct, front, bytes, rounds), asio::use_future);
    io.run();
    const auto [on_socket, through_front] = figures.get();
    if (on_socket.size() < static_cast<std::size_t>(rounds) || through_front.size() < static_cast<std::size_t>(rounds)) {
      fmt::print(stderr, "the round trips failed\n");
      return 1;
    }
    fmt::print("  {:>6} B  code-server's socket {:7.1f} / {:7.1f}   through the front {:7.1f} / {:7.1f}   added "
               "median {:+5.1f}%\n",
               bytes, median(on_socket), p99(on_socket), median(through_front), p99(through_front),
               100.0 * (median(through_front) / median(on_socket) - 1.0));
  }

  const auto folder = code_server_folder();
  if (!folder) {
    fmt::print("no code-server here (TD_BENCH_CODE_SERVER): no page-load figures\n");
    fs::remove_all(dir);
    return 0;
  }
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const fs::path editor_socket = dir / "code-server.sock";
  auto code_server = td::base::Child::spawn({.argv = {(*folder / "lib/node").string(),
                                                      (*folder / "out/node/entry.js").string(), "--socket",
                                                      editor_socket.string(), "--auth", "none", "--disable-telemetry",
                                                      "--disable-update-check", home.string()},
                                             .env = {{"HOME", home.string()}},
                                             .stdout_mode = td::base::OutputMode::discard,
                                             .stderr_mode = td::base::OutputMode::discard});
  if (!code_server) {
    fmt::print(stderr, "code-server did not start: {}\n", code_server.error());
    return 1;
  }
  for (int i = 0; i < 600 && !fs::exists(editor_socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint16_t editor_front = start_front(front_threads, editor_socket);
  const std::string page = "/?folder=" + home.string();

  asio::io_context io;
  local::socket on_socket(io);
  tcp::socket through_front(io);
  boost::system::error_code ec;
  for (int i = 0; i < 600; ++i) {
    on_socket = local::socket(io);
    on_socket.connect(local::endpoint(editor_socket.native()), ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  through_front.connect({asio::ip::address_v4::loopback(), editor_front});
  through_front.set_option(tcp::no_delay(true));
  const std::string host = fmt::format("127.0.0.1:{}", editor_front);

  // The page once, for the list of what it loads.
  std::vector<std::string> paths;
  {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request{http::verb::get, page, 11};
    request.set(http::field::host, host);
    http::write(on_socket, request);
    http::response<http::string_body> answer;
    http::read(on_socket, buffer, answer);
    paths = page_and_assets(answer.body(), page);
  }
  std::vector<double> direct, front;
  std::size_t bytes = 0;
  for (int i = -3; i < loads; ++i) {  // the first three warm up
    for (int which : i % 2 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
      const auto start = Clock::now();
      bytes = which == 0 ? load(on_socket, host, paths) : load(through_front, host, paths);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (bytes == 0) {
        fmt::print(stderr, "a page load failed\n");
        return 1;
      }
      if (i >= 0) (which == 0 ? direct : front).push_back(ms);
    }
  }
  fmt::print("Workbench page load ({} requests, {:.1f} MiB), {} loads each: median / p99 in ms\n", paths.size(),
             bytes / 1048576.0, loads);
  fmt::print("  code-server's socket {:7.2f} / {:7.2f}   through the front {:7.2f} / {:7.2f}   added median {:+5.1f}%\n",
             median(direct), p99(direct), median(front), p99(front), 100.0 * (median(front) / median(direct) - 1.0));
  code_server->end_group();
  fs::remove_all(dir);
  return 0;
}
