#pragma once

// A loopback HTTP peer for tests: one request per connection, the handler called one request at
// a time.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace td::test {

// A loopback HTTP server for fixtures: each request (its head and the body its Content-Length
// announces) goes to the handler, whose text is sent back whole before the connection closes; no
// text drops the connection without an answer. Every connection is read on its own thread: a
// browser opens connections it sends nothing on for a while (a preconnect), and a server reading
// one connection at a time waits on such a socket while the request the page needs sits queued
// behind it.
class LoopbackResponder {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;
  // Where it listens: 127.0.0.1 alone, or [::1] at the same port too (a stand-in for a server of
  // ours that pages name "localhost").
  enum class Families { v4, both };
  explicit LoopbackResponder(Handler handler, Families families = Families::v4) : handler_(std::move(handler)) {
    // A port the system picks may have its [::1] taken by someone else: a few picks are tried.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(v4, 16);
      socklen_t len = sizeof address;
      ::getsockname(v4, reinterpret_cast<sockaddr*>(&address), &len);
      port_ = ntohs(address.sin_port);
      if (families == Families::both) {
        const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        six.sin6_port = htons(port_);
        if (::bind(v6, reinterpret_cast<sockaddr*>(&six), sizeof six) != 0 || ::listen(v6, 16) != 0) {
          ::close(v6);
          ::close(v4);
          continue;
        }
        v6_fd_ = v6;
      }
      fd_ = v4;
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackResponder() {
    if (stop_[1] >= 0) [[maybe_unused]] ssize_t woken = ::write(stop_[1], "x", 1);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(connections_mutex_);
      for (auto& connection : connections_) {
        if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
      }
    }
    for (auto& connection : connections_) connection.thread.join();
    ::close(fd_);
    if (v6_fd_ >= 0) ::close(v6_fd_);
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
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
  struct Connection {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  // The next connection of either listener; -1 once the responder stops.
  int next_client() {
    for (;;) {
      pollfd ready[3] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}, {v6_fd_, POLLIN, 0}};
      if (::poll(ready, v6_fd_ >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready[0].revents != 0) return -1;
      for (int at : {1, 2}) {
        if (at == 2 && v6_fd_ < 0) break;
        if ((ready[at].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ready[at].revents & POLLIN) == 0) return -1;
        if ((ready[at].revents & POLLIN) == 0) continue;
        const int client = ::accept4(ready[at].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) return client;
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return -1;
      }
    }
  }

  void serve() {
    for (;;) {
      const int client = next_client();
      if (client < 0) return;
      std::lock_guard lock(connections_mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        it->thread.join();
        it = connections_.erase(it);
      }
      Connection& connection = connections_.emplace_back();
      connection.fd = client;
      connection.thread = std::thread([this, &connection] {
        answer_one(connection.fd);
        std::lock_guard done_lock(connections_mutex_);
        ::close(connection.fd);
        connection.fd = -1;
        connection.done = true;
      });
    }
  }

  void answer_one(int client) {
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
    std::optional<std::string> reply;
    {
      std::lock_guard lock(handler_mutex_);
      reply = handler_(request);
    }
    if (reply) ::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int fd_ = -1;
  int v6_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex handler_mutex_;
  std::mutex connections_mutex_;
  std::list<Connection> connections_;
  std::thread thread_;  // last: it accepts into the members above
};

}  // namespace td::test
