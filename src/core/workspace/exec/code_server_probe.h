#pragma once

#include <chrono>
#include <cstdint>

namespace td::workspace {

// The code-server port of the process-wide port set (7380 by default).
uint16_t resolved_code_server_port();

// Whether GET http://127.0.0.1:<port>/healthz brings any HTTP answer, whatever its status, within
// the limit, from a listener of the desktop user's or the workspace's (net::loopback_distrust). A
// refused or timed-out request, or another account's listener, is false.
bool code_server_http_alive_on(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(2));
bool code_server_http_alive();

// Whether a TCP connection to 127.0.0.1:<port> is established within the limit (closed at once),
// to a listener of the desktop user's or the workspace's.
bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit);

}  // namespace td::workspace
