#pragma once

// The small HTTP/1.1 pieces the built-page tests' loopback stand-ins share: a listening socket
// on 127.0.0.1 with a port of the system's choice, one request read whole, and a header's value.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>

namespace td::shell::web_test {

// A listening socket on a free loopback port (-1 when none could be had); `port` gets the port.
inline int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A header's value in a request head ("" when it has none); the name in lower case.
inline std::string header_of(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  const auto start = head.find_first_not_of(' ', at + name.size() + 3);
  return head.substr(start, head.find("\r\n", start) - start);
}

struct LoopbackRequest {
  std::string head;  // the request line and headers
  std::string body;
};

// One request: its head and as much of its body as its Content-Length announces (or the client
// sent before it closed); nothing when the client closed before the head was complete.
inline std::optional<LoopbackRequest> read_request(int client) {
  std::string data;
  char buf[8192];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  const auto end = data.find("\r\n\r\n");
  LoopbackRequest request{data.substr(0, end), {}};
  const std::string length = header_of(request.head, "content-length");
  const size_t want = length.empty() ? 0 : std::stoul(length);
  while (data.size() - end - 4 < want) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  request.body = data.substr(end + 4);
  return request;
}

}  // namespace td::shell::web_test
