#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The two ways a request names a workspace port on the proxy's origin, and the check of a URL
// that claims to be a local server.
//
//   host form   Host "<port>.localhost" or "<port>.localhost:<any port>", any path
//   path form   "/proxy/<port>" or "/proxy/<port>/<rest>"
//
// The workspace shares the host's network, so a port opened inside it is 127.0.0.1:<port> here.

namespace td::proxy {

// The port of a host-form Host value: digits only (leading zeros allowed) before an exact,
// lower-case ".localhost"; a trailing ":<digits>" is dropped first. None for 0, above 65535, any
// other character, or a value that is not visible ASCII.
std::optional<std::uint16_t> parse_proxy_host(std::optional<std::string_view> host);

// The port (0 allowed; an optional leading "+") and the rest path ("/" at least) of a
// path-form routing path.
std::optional<std::pair<std::uint16_t, std::string>> parse_proxy_path(std::string_view path);

// The port of a URL on localhost, 127.0.0.1 (its explicit port) or "<port>.localhost" (the
// label; an explicit port after it does not count). The scheme is optional. None otherwise.
std::optional<std::uint16_t> local_port_of(std::string_view url);

// The port of a port host's origin, "http://<port>.localhost:<proxy port>" exactly as a browser
// writes it (no leading zeros), on the given proxy port. None otherwise.
std::optional<std::uint16_t> port_host_origin(std::string_view origin, std::uint16_t proxy_port);

// A decimal 16-bit number with an optional leading "+" and nothing else.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

}  // namespace td::proxy
