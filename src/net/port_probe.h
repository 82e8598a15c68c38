#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

// Whether a loopback HTTP server of ours still answers. Taking the connection is not enough: a
// server whose workers are wedged still completes handshakes into its listen queue, so the probe
// asks for `path` and counts only an HTTP status line, within `limit`, as an answer, and only from
// a listener of this very process (another account may bind the port once ours is gone). This is
// the probe the port watches use for the control API.

namespace td::net {

// Blocking: a TCP connection to 127.0.0.1:port was made within `limit` (then closed at once,
// nothing sent). Refused, any other connect error and the time running out are all false.
bool loopback_connects(std::uint16_t port, std::chrono::milliseconds limit);

boost::asio::awaitable<bool> http_port_answers(std::uint16_t port, std::chrono::milliseconds limit,
                                               std::string path = "/health");

}  // namespace td::net
