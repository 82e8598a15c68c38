#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"
#include "proxy/ports/upstream.h"

// WebSockets through the proxy: the client's opening handshake is replayed to the upstream (to
// 127.0.0.1:<port> with Host and Origin naming that address; to the editor's socket with the
// client's own; everything else as the client sent it, so the upstream computes its accept value
// from the client's own key), the upstream's answer head is read to
// its end and checked, the client gets a 101 with the upstream's accept, protocol and extension
// values, and then bytes are copied both ways unparsed until either side ends.

namespace td::proxy {

// The handshake request text sent upstream.
std::string upgrade_request_text(const net::Request& request, const Upstream& upstream, std::string_view path);

// What the proxy takes from an accepted upstream answer.
struct UpgradeAnswer {
  std::string accept;                  // empty when the upstream sent none
  std::vector<net::Header> offered;    // sec-websocket-protocol and -extensions lines, in order
};

// Reads a complete answer head (status line to the empty line). Accepted only with status 101
// and header values that can be passed on; otherwise the error is the reason to log.
std::expected<UpgradeAnswer, std::string> read_upgrade_answer(std::string_view head);

// The 101 the client gets: upgrade, connection, sec-websocket-accept (even empty), then the
// offered lines; no other header.
net::Headers switching_headers(const UpgradeAnswer& answer);

// 101 with the relay waiting to take the connection over, or a 502 without headers: "Cannot
// reach port <port>", "Failed to send upgrade to upstream", "No response from upstream" or
// "Upstream rejected WebSocket upgrade". No time limit: an upstream that never answers keeps the
// handshake waiting.
boost::asio::awaitable<ProxyResponse> handle_websocket_upgrade(net::Request& request, const Upstream& upstream,
                                                              std::string_view path);

// How much of the upstream's answer head the proxy reads at most.
inline constexpr std::size_t kUpgradeHeadBytes = 8192;

}  // namespace td::proxy
