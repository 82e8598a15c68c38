#pragma once

// A real web view with the frame bus on small pages served over loopback, and a way to run the
// evaluation coroutines while the test's thread turns the GTK main loop.

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/main_loop_test_support.h"
#include "net/loopback_test_support.h"
#include "shell/shell.h"
#include "webview/frame_bus.h"
#include "webview/webview_setup.h"

namespace td::test {


inline boost::asio::thread_pool& test_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

// Runs a coroutine on the pool while the main loop turns; its result.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(test_pool(), std::move(task), boost::asio::use_future);
  EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// Any blocking call (an HTTP request to our own server) on a thread while the main loop turns.
template <class Fn>
auto run_blocking(Fn fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// A loopback HTTP server of one thread for fixtures: each request (its head and the body its
// Content-Length announces) goes to the handler, whose text is sent back whole before the
// connection closes; no text drops the connection without an answer.
class LoopbackResponder {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;
  explicit LoopbackResponder(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  LoopbackResponder(const LoopbackResponder&) = delete;
  LoopbackResponder& operator=(const LoopbackResponder&) = delete;
  std::uint16_t port() const { return port_; }

  // The request's path, without its query.
  static std::string path_of(const std::string& request) {
    std::string path = "/";
    if (auto sp = request.find(' '); sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    return path.substr(0, path.find('?'));
  }
  static std::string body_of(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
  }
  static std::string answer(int status, std::string_view content_type, std::string_view body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       content_type, body.size(), body);
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          const auto at = request.find("Content-Length: ");
          need = end + 4 + (at == std::string::npos || at > end ? 0 : std::stoul(request.substr(at + 16)));
        }
      }
      if (auto reply = handler_(request)) ::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Serves fixed pages on a free loopback port; "{port}" in a page becomes the port.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), server_([this](const std::string& request) { return answer(request); }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  std::optional<std::string> answer(const std::string& request) const {
    auto page = pages_.find(LoopbackResponder::path_of(request));
    if (page == pages_.end()) return LoopbackResponder::answer(404, "text/html; charset=utf-8", "not found");
    std::string body = page->second;
    for (auto at = body.find("{port}"); at != std::string::npos; at = body.find("{port}")) {
      body.replace(at, 6, std::to_string(port()));
    }
    return LoopbackResponder::answer(200, "text/html; charset=utf-8", body);
  }

  std::map<std::string, std::string> pages_;
  LoopbackResponder server_;  // last: it serves from the pages above
};

// The shell once per process, with the frame bus set-up on every web view and short clocks.
inline bool start_shell() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  test_dir();
  auto& shell = shell::Shell::instance();
  if (!shell.initialized()) {
    webview::FrameBusTiming timing;
    timing.settle = std::chrono::milliseconds(1000);
    // Short clocks, so that frames of documents that went away stop being asked within seconds.
    timing.live = std::chrono::milliseconds(3000);
    timing.park_release = std::chrono::milliseconds(1000);
    timing.tick = std::chrono::milliseconds(250);
    timing.forget = std::chrono::milliseconds(6000);
    webview::set_frame_bus_timing(timing);
    shell::ShellOptions options;
    options.data_dir = test_dir() / "webkit-data";
    options.cache_dir = test_dir() / "webkit-cache";
    if (!shell.init(options)) return false;
    shell.add_plugin(webview::full_permissions_plugin());
  }
  return true;
}

}  // namespace td::test
