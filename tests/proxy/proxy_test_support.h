#pragma once

// The proxy under test on a loopback port of its own, and upstream servers for it: a recording
// HTTP server, a WebSocket echo, and a scripted one that answers with exact bytes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "net/http_client.h"
#include "net/io_threads.h"
#include "net/loopback_test_support.h"
#include "net/websocket.h"
#include "proxy/ports/port_proxy.h"
#include "proxy/server/proxy_server.h"

namespace td::test {

namespace asio = boost::asio;

// The proxy's listener on a port the system picks, served by threads of the test, its connections
// too: they end with the test's threads instead of running on into the next test or the end of the
// process. The program's own connection threads are run by its whole-process tests.
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(std::size_t threads = 4) : ProxyUnderTest(proxy::RouterOptions{}, threads) {}
  // With the router's forwarders working with `options`.
  explicit ProxyUnderTest(proxy::RouterOptions options, std::size_t threads = 4) : threads_(threads) {
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    asio::co_spawn(threads_.context(),
                   proxy::start_proxy_server(
                       0, [&bound](std::uint16_t p) { bound.set_value(p); },
                       proxy::ConnectionThreads{[this]() -> asio::any_io_executor { return threads_.executor(); }},
                       std::move(options)),
                   asio::detached);
    if (port.wait_for(std::chrono::seconds(20)) == std::future_status::ready) port_ = port.get();
    // The program's own pages reach the proxy on its configured port: this one, here.
    base::PortConfig ports = base::get_runtime_ports();
    ports.proxy = port_;
    base::set_runtime_ports(ports);
  }
  ~ProxyUnderTest() { threads_.stop(); }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  net::IoThreads& threads() { return threads_; }

 private:
  net::IoThreads threads_;
  std::uint16_t port_ = 0;
};

inline net::HttpResponse fetch_ok(net::HttpRequest request) {
  request.timeout = std::chrono::seconds(30);
  request.follow_redirects = false;
  auto response = net::fetch(request);
  EXPECT_TRUE(response) << request.url << ": " << (response ? "" : response.error());
  return response ? *response : net::HttpResponse{};
}

inline net::HttpResponse get(const std::string& url, net::Headers headers = {}) {
  net::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  return fetch_ok(std::move(request));
}

// An upstream that answers each connection with fixed bytes once it has read a request head,
// records the heads it read, and then closes (or leaves the connection open with keep_open).
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer, bool keep_open = false)
      : threads_(1), acceptor_(threads_.context()), answer_(std::move(answer)), keep_open_(keep_open) {
    using asio::ip::tcp;
    // The default service ports lie in the ephemeral range, and the proxy refuses to forward to
    // them: an upstream that drew one is set aside (held open, so the next draw differs).
    std::vector<tcp::acceptor> set_aside;
    for (;;) {
      acceptor_.open(tcp::v4());
      acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
      if (!proxy::is_own_service_port(port_)) break;
      set_aside.push_back(std::move(acceptor_));
      acceptor_ = tcp::acceptor(threads_.context());
    }
    asio::co_spawn(threads_.context(), serve(), asio::detached);
  }
  ~ScriptedUpstream() { threads_.stop(); }
  std::uint16_t port() const { return port_; }

  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // Waits for the first head (the proxy writes it before the test can look).
  std::string first_head() const {
    for (int i = 0; i < 2000; ++i) {
      if (auto all = heads(); !all.empty()) return all.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::streambuf head;
      auto [read_ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex_);
        heads_.emplace_back(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
      }
      if (!answer_.empty()) co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
      if (keep_open_) {
        kept_.push_back(std::move(socket));
      } else {
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
    }
  }

  net::IoThreads threads_;
  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  bool keep_open_;
  std::uint16_t port_ = 0;
  std::vector<asio::ip::tcp::socket> kept_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// A Beast WebSocket server that echoes every message.
inline net::Handler websocket_echo() {
  return [](net::Request request) -> asio::awaitable<net::HandlerResult> {
    co_return net::Response::upgrade([request](net::Upgraded connection) -> asio::awaitable<void> {
      auto socket = co_await net::WebSocket::accept(std::move(connection), request);
      if (!socket) co_return;
      for (;;) {
        auto message = co_await socket->read();
        if (!message) co_return;
        if (!co_await socket->write(message->data, message->binary)) co_return;
      }
    });
  };
}

// Upstream servers see the proxy's rewritten Host and pass through a page's Origin; they check
// neither.
inline net::ServerOptions open_upstream() {
  net::ServerOptions options;
  options.access.check_headers = false;
  // An upload server takes bodies bigger than our JSON servers do.
  options.limits.body_bytes = 64ull * 1024 * 1024;
  return options;
}

// Sends `text` and waits for the echo on a WebSocket opened at `url`.
inline std::expected<std::string, std::string> websocket_round_trip(const std::string& url, const std::string& text,
                                                                    net::Headers headers = {}) {
  return run_sync([](std::string url, std::string text, net::Headers headers)
                      -> asio::awaitable<std::expected<std::string, std::string>> {
    net::WebSocketOptions options;
    options.headers = std::move(headers);
    auto socket = co_await net::WebSocket::connect(url, options);
    if (!socket) co_return std::unexpected(socket.error());
    if (auto sent = co_await socket->write(text); !sent) co_return std::unexpected(sent.error());
    auto echoed = co_await socket->read();
    co_await socket->close();
    if (!echoed) co_return std::unexpected(echoed.error());
    co_return echoed->data;
  }(url, text, std::move(headers)));
}

}  // namespace td::test
