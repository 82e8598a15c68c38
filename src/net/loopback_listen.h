#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/socket_owner.h"

// Listening on a loopback port by both its families. A page, a browser or an agent that names a
// server of ours by "localhost" or "<x>.localhost" reaches ::1 first (both browser engines and our
// own web views try it before 127.0.0.1), so a server that holds 127.0.0.1 alone leaves [::1] at the
// same port to whichever account binds it: that account then receives what was meant for us. Every
// listener reached by such a name holds both, and a port whose other family another account holds
// is not used at all.

namespace td::net {

// Who already holds a port we wanted, for the error a user reads.
struct PortHolder {
  uid_t uid = 0;
  std::string account;  // the account's name, or "uid <n>" where it has none
  std::string process;  // "pid 12 (python3)" where the process can be read, else empty
  // The desktop user's own account (another instance of ours, or another program of the user's).
  bool own = false;
};

// "uid 65534 (nobody), pid 12 (python3)": the holder as a log line and an error name it.
std::string describe(const PortHolder& holder);

struct LoopbackBindFailure {
  // The failed step's own text ("bind [::1]:7380: Address already in use").
  std::string error;
  // Who listens on the port now, as the kernel tells (empty when nobody does, or it cannot tell).
  std::vector<PortHolder> holders;
  // Another account than the desktop user's holds either family of the port.
  bool foreign() const;
  // The error followed by who holds the port: "bind [::1]:7380: Address already in use (held by
  // uid 65534 (nobody))".
  std::string text() const;
};

// A record, for as long as it lives, that this process listens on the port by 127.0.0.1 and (where
// the computer has IPv6 loopback at all) by ::1. What names a page of ours by "localhost" asks it
// (own_loopback_name).
class HeldLoopbackPort {
 public:
  HeldLoopbackPort(std::uint16_t port, bool v6);
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  bool v6_;
};

// Both families of one port, bound and listening, close-on-exec, non-blocking, SO_REUSEADDR.
struct LoopbackAcceptors {
  boost::asio::ip::tcp::acceptor v4;
  // None where this computer has no IPv6 loopback (then no account can hold [::1] either).
  std::optional<boost::asio::ip::tcp::acceptor> v6;
  std::uint16_t port = 0;
  // Kept with whatever serves the acceptors; released when the last copy goes.
  std::shared_ptr<HeldLoopbackPort> held;
};

// The next connection that either family brings, as a socket on `executor`: each is waited on
// until it has one to take, so the family not taken keeps its queue. An error when the acceptor
// that woke was closed or failed.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>> accept_either(
    LoopbackAcceptors& acceptors, boost::asio::any_io_executor executor);

// Binds 127.0.0.1:<port> and [::1]:<port> (port 0: one free port of both, chosen by the system for
// 127.0.0.1). Either family failing fails the whole: nothing stays bound, and the failure names who
// holds the port.
std::expected<LoopbackAcceptors, LoopbackBindFailure> bind_loopback(const boost::asio::any_io_executor& executor,
                                                                   std::uint16_t port);

// Whether both families of the port can be bound now (the sockets close at once): the check of a
// port before it is chosen; the port bound (for 0, the one the system picked free of both). The
// failure as bind_loopback's.
std::expected<std::uint16_t, LoopbackBindFailure> loopback_port_free(std::uint16_t port);

// loopback_port_free with the failure as its text (naming who holds the port): the trial the
// start's port resolution is handed (base::PortTrial).
std::expected<std::uint16_t, std::string> loopback_port_trial(std::uint16_t port);

// Who listens on the port by either loopback family now (empty when nobody does or the kernel
// cannot be asked).
std::vector<PortHolder> loopback_port_holders(std::uint16_t port);

// The holder of one socket the kernel told of: its account, and the first process this process may
// see holding it.
PortHolder port_holder(const SocketOwner& socket);

// This process holds the port for the name a page of ours was loaded from: "127.0.0.1" when it
// holds 127.0.0.1:<port>; "localhost" when it holds both families (or IPv6 loopback does not
// exist here); "[::1]" when it holds [::1]:<port>. Any other name: false.
bool own_loopback_name(std::string_view host, std::uint16_t port);

// own_loopback_name of an http(s) URL's or origin's host and port ("http://localhost:7380/x"): a
// page loaded from there is this process's only while it holds that name on that port. Any URL
// that does not parse, or names no port of its own, is not.
bool own_loopback_url(std::string_view url);

}  // namespace td::net
