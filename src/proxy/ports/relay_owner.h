#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/proxy/response/proxy_response.h"

// Whom the port proxy relays. A loopback port may be held by any account of this computer; a
// page relayed from it would be served under our own name (a port host, or the proxy's origin in
// the path form), so the proxy relays only a listener of the desktop user's own account or one
// inside the workspace machine, judged on the connected socket before a byte is sent.

namespace td::proxy {

// The refusal page for a connection made to 127.0.0.1:<port> whose listener is another
// account's (or cannot be told), or nothing when it may be relayed. The scan of the processes
// that hold another account's socket runs on the blocking pool; the desktop user's own is told
// by one question to the kernel. A refusal is logged once for each holder of the port.
boost::asio::awaitable<std::optional<ProxyResponse>> refuse_unless_relayable(
    const boost::asio::ip::tcp::socket& upstream, std::uint16_t port);
// The same for a connection whose ends are these: the listener's address and ours.
// `leader` finds the workspace machine's leader (empty: the process-wide one, net::workspace_leader).
boost::asio::awaitable<std::optional<ProxyResponse>> refuse_unless_relayable(
    const boost::asio::ip::tcp::endpoint& listener, const boost::asio::ip::tcp::endpoint& ours, std::uint16_t port,
    std::function<std::optional<pid_t>()> leader = {});

// Whether whatever listens on 127.0.0.1:<port> now may be relayed: something listens there and
// every listener is the desktop user's or the workspace's. Blocking (it may scan the processes).
bool port_relayable(std::uint16_t port);

// The refusal page: 403, an HTML text that names the port, served as a sandboxed document that
// no browser sniffs into anything else.
ProxyResponse not_relayed_page(std::uint16_t port);

// Forgets the verdicts and the refusals logged (tests).
void reset_relay_trust();

}  // namespace td::proxy
