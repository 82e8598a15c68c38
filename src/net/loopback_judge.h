#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_client.h"

// The judge of every fixed loopback port the program connects to and believes: the editor's port,
// the DevTools port, the sign-in callback's forward into the editor. Any account of this computer
// may listen on a loopback port, on either family, so an answer there is believed (and anything is
// sent there) only when the kernel's record of the socket at the other end of the very connection
// says it is the desktop user's or the workspace machine's. A refused connection counts as no
// answer at all.

namespace td::net {

// Nothing when the connection's other end is the desktop user's or the workspace's (as
// ListenerTrust judges with the workspace's leader), else why not. One verdict store for the whole
// program: each refused holder is logged once for each port, "[loopback] Port <port> is held by
// <holder>: nothing is sent there and no answer from there is believed". Blocking (a scan of the
// processes for another account's socket): on the blocking pool or a thread of its own. What
// HttpRequest::check_connection takes.
std::optional<std::string> loopback_distrust(const ConnectionEnds& ends);

// Who holds a listener on the port (either loopback family) that loopback_distrust would refuse:
// its holder as the judge names it ("pid 12 (python3), uid 65534, and ..."); none when every
// listener there is the desktop user's or the workspace's, or nothing listens. Blocking.
std::optional<std::string> distrusted_listener(std::uint16_t port);

// The ends of a connected socket (an error text where either cannot be read).
std::optional<ConnectionEnds> connection_ends(const boost::asio::ip::tcp::socket& socket);

// loopback_distrust of a socket we connected, asked on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> loopback_socket_distrust(const boost::asio::ip::tcp::socket& socket);

// Blocking: a TCP connection to 127.0.0.1:port was made within `limit` and its other end is the
// desktop user's or the workspace's (loopback_distrust); closed at once, nothing sent. Another
// account's listener there is as good as none.
bool trusted_loopback_connects(std::uint16_t port, std::chrono::milliseconds limit);

// Nothing when the connection's other end is a listener of this very process: the accepted socket
// is one this process holds, or (while the connection still waits in a listen queue, held by no
// process) every listener on the port of either loopback family is one of this process's sockets.
// Else why not, with the holder's name in `holder` where the kernel tells it. Blocking.
std::optional<std::string> own_listener_distrust(const ConnectionEnds& ends, std::string* holder = nullptr);

// Whether a socket we connected reached a listener of this very process (own_listener_distrust,
// asked on the blocking pool). A refusal is logged once for each port and holder: "<tag> :<port>
// is answered by <holder>, not by this program: that is no answer".
boost::asio::awaitable<bool> reached_own_listener(const boost::asio::ip::tcp::socket& socket, std::string tag);

// Forgets every verdict and what was logged (tests).
void reset_loopback_trust();

}  // namespace td::net
