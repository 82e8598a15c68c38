#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A URL read by libcurl's own parser, the one our requests go through, so that a check sees the
// scheme, host and port a request to it would use.

namespace td::net {

struct UrlParts {
  std::string scheme;      // lower case
  std::string host;        // lower case, as libcurl gives it otherwise ("[::1]" keeps its brackets)
  std::uint16_t port = 0;  // the scheme's default when none is written
  std::string path;        // as written ("/" when none), not decoded
  std::optional<std::string> query;  // after "?", not decoded; none when the URL has no query
};

// None when libcurl does not take the text as a URL.
std::optional<UrlParts> parse_url(std::string_view url);

// "localhost", "::1" (with or without brackets) or a dotted-quad address in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

// https, or plain http to a loopback host when that is allowed (our tests' stand-ins): the one
// rule for addresses that carry a session or decide what code we install.
bool https_or_allowed_loopback_http(std::string_view url, bool allow_loopback_http);

}  // namespace td::net
