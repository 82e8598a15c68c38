/*
 * Serves a small HTTP/1.1 subset on a loopback port, written directly on sockets. An accepting
 * thread hands each connection to its own worker, which reads one request and either answers and
 * finishes or leaves the descriptor in the list of live streams. From then on the test's thread
 * writes to those streams through push, census and end_streams. One mutex guards the descriptor
 * lists and the start identifier, while the status and the request counter are atomics.
 * Descriptors stay open until destruction, which stops the accepting thread first and the workers
 * after it.
 */
#pragma once

// A loopback stand-in for the editor extension's tab stream: /health with a start identifier the
// test changes, GET /tabs/events answered with a status the test picks and, when 200, a chunked
// event stream the test writes into; one thread per connection.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace td::test {

// Every accepted descriptor is in open_ and is closed only by the destructor. Closing one earlier
// would let the system reuse its number while a list here still held it.
class FakeTabsExtension {
 public:
  // port() returns the number given here, not one read back from the socket, so pass a definite
  // port. Throws when that port cannot be bound or listened on; the accepting thread has not
  // started by then.
  explicit FakeTabsExtension(std::uint16_t port, std::string started_at = "host-1")
      : started_at_(std::move(started_at)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a new fake bind a port whose earlier connections are still winding down, as when a test
    // restarts the extension on the same port.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error(fmt::format("fake extension: port {} is taken", port));
    }
    port_ = port;
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~FakeTabsExtension() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes accept4 fail, which ends the loop. After this join no new worker or
    // descriptor can appear, so the lists below are complete.
    accepter_.join();
    end_streams();
    {
      // Wakes workers still waiting in recv. The lock is held for this block only, because a
      // worker takes the same mutex in finish() and the joins below would otherwise never end.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(fd_);
  }
  FakeTabsExtension(const FakeTabsExtension&) = delete;
  FakeTabsExtension& operator=(const FakeTabsExtension&) = delete;

  std::uint16_t port() const { return port_; }
  // Empty: /health carries no startedAt.
  void set_started_at(std::string id) {
    std::lock_guard lock(mutex_);
    started_at_ = std::move(id);
  }
  // Applies to stream requests that arrive later; streams already open are left alone.
  void set_stream_status(int status) { stream_status_ = status; }
  // Counts refused requests as well, since the counter goes up before the status is looked at.
  int stream_requests() const { return stream_requests_; }
  std::size_t open_streams() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }

  // Bytes to every open stream, as one chunk.
  void push(std::string_view bytes) {
    // The size is in hexadecimal: 26 bytes are announced as "1a". Empty input would give a size of
    // 0, which is the mark that ends a chunked body.
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
    std::lock_guard lock(mutex_);
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; without it
    // SIGPIPE could end the test process.
    for (int fd : streams_) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  void census(std::string reason, nlohmann::json tabs) {
    // dump() without an indent gives a single line, so the JSON fits in one data field; the blank
    // line after it ends the event.
    push(fmt::format("event: census\ndata: {}\n\n", nlohmann::json{{"reason", reason}, {"tabs", tabs}}.dump()));
  }
  // Ends every open stream with the last chunk and closes it.
  void end_streams() {
    std::lock_guard lock(mutex_);
    for (int fd : streams_) {
      ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
    }
    // Forgets the streams but leaves their descriptors in open_. A client that reconnects gets a
    // new entry.
    streams_.clear();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string request;
    char buffer[4096];
    // The headers may arrive in several pieces, so it reads on until the blank line that ends
    // them.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return finish(client);
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    // The space after the path makes the match exact: "/tabs/events?x=1" would not count as a
    // stream request.
    if (line.starts_with("GET /tabs/events ")) {
      ++stream_requests_;
      const int status = stream_status_;
      if (status != 200) {
        const std::string text = fmt::format(
            "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}",
            status);
        ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
        return finish(client);
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      std::lock_guard lock(mutex_);
      ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      // Added after the head has been sent, so a push cannot reach the client ahead of the status
      // line, and a stream counted by open_streams() already has its head written.
      streams_.push_back(client);
      return;  // the stream stays open until the test ends it; the descriptor is closed at the end
    }
    nlohmann::json body = {{"ok", true}, {"extension", "velk-vscode"}, {"verbs", {"exec", "tabs-events"}}};
    {
      std::lock_guard lock(mutex_);
      if (!started_at_.empty()) body["startedAt"] = started_at_;
    }
    // Any other path gets a plain ok, without the verbs or the start identifier.
    if (!line.starts_with("GET /health ")) body = {{"ok", true}};
    const std::string text = body.dump();
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        text.size(), text);
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    finish(client);
  }

  // Shuts down only the sending side, so the client sees the end of the answer; closing the
  // descriptor is left to the destructor.
  void finish(int client) {
    ::shutdown(client, SHUT_WR);
    std::lock_guard lock(mutex_);
    closed_.push_back(client);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string started_at_;
  std::atomic<int> stream_status_{200};
  std::atomic<int> stream_requests_{0};
  std::vector<int> streams_;
  std::vector<int> open_;
  std::vector<int> closed_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

}  // namespace td::test
