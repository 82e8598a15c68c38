#pragma once

// The requests this client makes to the bridge app, shared by its files.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bridge/bridge.h"
#include "net/http_client.h"

namespace td::bridge {

// Plain HTTP to 127.0.0.1:port, no redirects, the whole request bounded by `timeout` (at least
// 1 ms), and no connection at all to a listener of another user.
net::HttpRequest loopback_request(std::string method, std::uint16_t port, std::string_view path,
                                  std::chrono::milliseconds timeout);

// Sends the request: the body parsed as JSON whatever the status, or the transport's error texts
// ("POST <url>: ...", "read body: ...", "parse JSON: ... (raw: ...)").
Reply exchange_json(const net::HttpRequest& request);

// The delegate header every POST to the direct API carries.
inline constexpr std::string_view kDelegateHeader = "X-Velk-Caller-Delegate";
inline constexpr std::string_view kDelegate = "tessaren";

}  // namespace td::bridge
