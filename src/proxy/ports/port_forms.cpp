/*
 * Turns the textual forms of a port (Host value, routing path, page origin, URL) into a 16-bit
 * number, or none when the form does not match. The functions are pure: they cut views of their
 * input, and only the rest path is copied.
 */
#include "proxy/ports/port_forms.h"

#include <algorithm>
#include <charconv>

#include "net/http_message.h"
#include "net/request_guard.h"

namespace td::proxy {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros pass ("0080" is 80), while "65536" overflows the 16 bits and gives none.
std::optional<std::uint16_t> parse_digits(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  // Only one plus is dropped: "++80" still fails on the second.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::uint16_t> parse_proxy_host(std::optional<std::string_view> host) {
  if (!host || !net::is_visible_ascii(*host)) return std::nullopt;
  std::string_view name = *host;
  // The suffix goes only when digits follow the colon, so "3000.localhost:" keeps its colon and
  // fails the ending test below.
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos && all_digits(name.substr(colon + 1))) {
    name = name.substr(0, colon);
  }
  constexpr std::string_view kSuffix = ".localhost";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  // A plus sign is refused here, unlike in the path form.
  auto port = parse_digits(name.substr(0, name.size() - kSuffix.size()));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::optional<std::pair<std::uint16_t, std::string>> parse_proxy_path(std::string_view path) {
  // Pieces: "" / "proxy" / "<port>" / "<rest, slashes kept>".
  std::string_view pieces[4];
  std::size_t count = 0;
  std::string_view rest = path;
  // At most three cuts, so later slashes stay in the rest: "/proxy/3000/a/b" gives "", "proxy",
  // "3000" and "a/b", and the result is 3000 with "/a/b".
  while (count < 3) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    pieces[count++] = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  pieces[count++] = rest;
  // "/proxy" alone has two pieces and stops here, before the port piece is read.
  if (count < 3 || pieces[1] != "proxy") return std::nullopt;
  auto port = parse_port_number(pieces[2]);
  if (!port) return std::nullopt;
  return std::pair<std::uint16_t, std::string>(*port, count == 3 ? "/" : "/" + std::string(pieces[3]));
}

std::optional<std::uint16_t> port_host_origin(std::string_view origin, std::uint16_t proxy_port) {
  constexpr std::string_view kHttp = "http://";
  if (!origin.starts_with(kHttp)) return std::nullopt;
  const std::string_view authority = origin.substr(kHttp.size());
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = net::decimal_port(authority.substr(colon + 1));
  if (!port || *port != proxy_port) return std::nullopt;
  constexpr std::string_view kSuffix = ".localhost";
  const std::string_view name = authority.substr(0, colon);
  if (!name.ends_with(kSuffix)) return std::nullopt;
  return net::decimal_port(name.substr(0, name.size() - kSuffix.size()));
}

std::optional<std::uint16_t> local_port_of(std::string_view url) {
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url = url.substr(scheme + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host == "localhost" || host == "127.0.0.1") {
    return port_text ? parse_port_number(*port_text) : std::nullopt;
  }
  constexpr std::string_view kSuffix = ".localhost";
  // The label wins over an explicit port: "3000.localhost:8080" gives 3000. The size test refuses
  // a bare ".localhost".
  if (host.size() > kSuffix.size() && host.ends_with(kSuffix)) {
    return parse_port_number(host.substr(0, host.size() - kSuffix.size()));
  }
  return std::nullopt;
}

}  // namespace td::proxy
