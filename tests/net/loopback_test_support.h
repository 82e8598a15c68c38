#pragma once

// Helpers for tests that talk to our servers over real loopback TCP.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/free_port.h"
#include "net/http_server.h"
#include "net/io_threads.h"
#include "net/loopback_listen.h"

namespace td::test {

// A private APPDATA and log file for the whole test process, set before main (no threads yet).
inline const std::filesystem::path& test_dir() {
  // Never destroyed: the removal below runs at exit after function statics are gone, so a plain
  // static would hand it an empty path and leave every process's folder behind.
  static const std::filesystem::path& dir = *new std::filesystem::path([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-net-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    std::filesystem::path path = made ? made : pattern;
    ::setenv("APPDATA", (path / "appdata").c_str(), 1);
    ::setenv("TD_LOG_PATH", (path / "test.log").c_str(), 1);
    std::filesystem::create_directories(path / "appdata");
    // Every test process makes one of these; left behind they fill the shared temporary folder over
    // many runs. Only the process that made it removes it: forked children exit through here too.
    static const pid_t owner = ::getpid();
    std::atexit([] {
      if (::getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(test_dir(), ignored);
    });
    return path;
  }());
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string log_text() { return read_file(test_dir() / "test.log"); }

// Waits until the log holds the text (the servers log from their own threads).
inline bool wait_for_log(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (log_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ASCII letters in lower case (header names are compared that way).
inline std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A port this process holds by both loopback families (net::bind_loopback), standing in for one
// of our servers: a page that names it is this process's (net::own_loopback_name) while it lives.
class OwnLoopbackPort {
 public:
  OwnLoopbackPort() {
    auto bound = net::bind_loopback(io_.get_executor(), 0);
    if (bound) held_.emplace(std::move(*bound));
  }
  std::uint16_t port() const { return held_ ? held_->port : 0; }
  // The port stays as it was; this process no longer holds it.
  void release() { held_.reset(); }

 private:
  boost::asio::io_context io_;
  std::optional<net::LoopbackAcceptors> held_;
};

// A listening socket that keeps a port busy.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port = 0) : acceptor_(io_) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    acceptor_.listen();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void release() { acceptor_.close(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A port that was free a moment ago (by both families, and outside the kernel's own range).
inline std::uint16_t free_port() { return testing_support::free_port(); }

// A blocking client on one connection.
class RawClient {
 public:
  // To 127.0.0.1 at the port, or to [::1] with `v6`.
  explicit RawClient(std::uint16_t port, bool v6 = false) : socket_(io_) {
    if (v6) {
      socket_.connect({boost::asio::ip::address_v6::loopback(), port});
    } else {
      socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    }
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  void shutdown_send() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Bytes that have arrived and not been read yet.
  std::size_t available() { return pending_.size() + socket_.available(); }

  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
      std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
      out.append(buffer, n);
      if (ec) return out;
    }
  }

  // One response, framed by its content-length; empty when the server closed first.
  std::string read_response() {
    boost::system::error_code ec;
    for (;;) {
      std::size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = content_length(pending_.substr(0, head_end));
        std::size_t total = head_end + 4 + length;
        if (pending_.size() >= total) {
          std::string response = pending_.substr(0, total);
          pending_.erase(0, total);
          return response;
        }
      }
      char buffer[4096];
      std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
      pending_.append(buffer, n);
      if (ec) return {};
    }
  }

 private:
  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

// The body of a raw response.
inline std::string body_of(const std::string& response) {
  std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// A net::Server on 127.0.0.1 at a port the system picks, on threads of its own.
class TestServer {
 public:
  explicit TestServer(net::Handler handler, net::ServerOptions options = {}) : threads_(2) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(threads_.context());
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    auto server = std::make_shared<net::Server>();
    server->handler = std::move(handler);
    server->options = std::move(options);
    net::spawn_accept_loop(std::move(acceptor), std::move(server));
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  net::IoThreads threads_;
  std::uint16_t port_ = 0;
};

// Runs a coroutine to its end on an io_context of its own.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

// Runs a shell command under another user (nobody), as root only; its exit status.
inline bool can_switch_user() { return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"); }

inline int run_as_nobody(const std::string& command) {
  std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' >/dev/null 2>&1";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace td::test
