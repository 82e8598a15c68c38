#include "base/reuse_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace td::base {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

struct ParsedAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::expected<uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  return static_cast<uint16_t>(value);
}

std::expected<ParsedAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string syntax = "invalid socket address syntax";
  ParsedAddress out;
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(syntax);
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(port.error());
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::unexpected(syntax);
    out.size = sizeof(sockaddr_in6);
    return out;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(syntax);
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(*port);
  // inet_pton takes only the four dotted decimal numbers, no host names or short forms.
  if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::unexpected(syntax);
  out.size = sizeof(sockaddr_in);
  return out;
}

}  // namespace

std::expected<UniqueFd, std::string> reuse_bind_tcp_sync(std::string_view address) {
  auto parsed = parse_socket_address(address);
  if (!parsed) return std::unexpected("parse: " + parsed.error());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("socket: " + errno_text(errno));
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected("reuse: " + errno_text(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&parsed->storage), parsed->size) != 0) {
    return std::unexpected(fmt::format("bind {}: {}", address, errno_text(errno)));
  }
  if (::listen(fd.get(), 128) != 0) return std::unexpected("listen: " + errno_text(errno));
  return fd;
}

std::expected<UniqueFd, std::string> reuse_bind_tcp_sync(uint16_t port) {
  return reuse_bind_tcp_sync(fmt::format("127.0.0.1:{}", port));
}

std::expected<UniqueFd, BindError> reuse_bind_v6_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    if (errno == EAFNOSUPPORT) return UniqueFd();
    return std::unexpected(BindError{errno, "socket create: " + errno_text(errno)});
  }
  int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(BindError{errno, "setsockopt: " + errno_text(errno)});
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EADDRNOTAVAIL) return UniqueFd();
    return std::unexpected(BindError{error, fmt::format("bind [::1]:{}: {}", port, errno_text(error))});
  }
  if (::listen(fd.get(), 128) != 0) return std::unexpected(BindError{errno, "listen: " + errno_text(errno)});
  return fd;
}

std::expected<LoopbackPair, std::string> reuse_bind_loopback_sync(uint16_t port) {
  auto v4 = reuse_bind_tcp_sync(port);
  if (!v4) return std::unexpected(v4.error());
  auto bound = local_port(v4->get());
  if (!bound) return std::unexpected(bound.error());
  auto v6 = reuse_bind_v6_loopback(*bound);
  if (!v6) return std::unexpected(v6.error().text);
  return LoopbackPair{std::move(*v4), std::move(*v6), *bound};
}

std::expected<uint16_t, std::string> local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected("getsockname: " + errno_text(errno));
  }
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unexpected(std::string("getsockname: not an internet socket"));
}

}  // namespace td::base
