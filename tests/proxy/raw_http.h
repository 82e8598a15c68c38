#pragma once

// Raw HTTP/1.1 over loopback for tests of the layout API: one request per connection, the answer
// read to its end as bytes, and an event-stream reader that waits for what it expects. Plain POSIX
// sockets with poll(), so every read has a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::test {

class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~LoopbackSocket() { close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
  }
  // Appends what arrives within `limit` (at least one read when data is there); false once the
  // peer closed or on an error.
  bool read_some(std::string& into, std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return true;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct RawReply {
  int status = 0;
  std::string head;  // status line and fields, without the blank line
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The first value of a field (names in any case).
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      at = end;
    }
    return std::nullopt;
  }
};

// The request line, Host, any extra field lines ("Name: value\r\n" each) and, with a body, its
// content type and length.
inline std::string raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                               const std::optional<std::string>& body = std::nullopt, const std::string& fields = {},
                               bool close = true) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (close) request += "Connection: close\r\n";
  request += fields;
  if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  return request;
}

inline RawReply parse_reply(const std::string& bytes) {
  RawReply reply;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = bytes.substr(0, end);
  reply.body = bytes.substr(end + 4);
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
  return reply;
}

// One request on a connection of its own; the answer as the server wrote it, read until it closed.
inline RawReply raw_call(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::optional<std::string>& body = std::nullopt, const std::string& fields = {}) {
  LoopbackSocket socket(port);
  if (!socket.send_all(raw_request(port, method, target, body, fields))) return {};
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && socket.read_some(bytes, std::chrono::milliseconds(200))) {
  }
  return parse_reply(bytes);
}

// An event stream opened with GET: its bytes as they arrive.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& target, const std::string& fields = {}) : socket_(port) {
    socket_.send_all(raw_request(port, "GET", target, std::nullopt, fields, false));
  }
  // Waits until `text` arrives after what earlier waits took, at most `limit`; the bytes up to and
  // including it (empty when it did not come). Later waits start after it.
  std::string next(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t at = bytes_.find(text, taken_);
      if (at != std::string::npos) {
        std::string out = bytes_.substr(taken_, at + text.size() - taken_);
        taken_ = at + text.size();
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !socket_.read_some(bytes_, std::min(left, std::chrono::milliseconds(100)))) return {};
    }
  }
  // Everything received and not yet taken, after waiting `quiet` for more.
  std::string rest(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    socket_.read_some(bytes_, quiet);
    std::string out = bytes_.substr(taken_);
    taken_ = bytes_.size();
    return out;
  }
  void close() { socket_.close(); }

 private:
  LoopbackSocket socket_;
  std::string bytes_;
  std::size_t taken_ = 0;
};

}  // namespace td::test
