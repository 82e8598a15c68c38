#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/port_config.h"
#include "net/peer_access.h"

// The control port can move at start, so a local process that knows nothing else asks a fixed
// place where the control API is: the first free port of a candidate list answers every
// connection with the live control URL and the port set.

namespace td::control {

struct DiscoveryResponderOptions {
  std::vector<std::uint16_t> candidates = {47080, 48080, 49180, 50280};
  // How long a connection may stay silent before it gets the answer anyway.
  std::chrono::milliseconds read_time{2000};
  // The port set of each answer; empty: base::PortConfig::load().
  std::function<base::PortConfig()> ports;
  net::AccessPolicy access;
};

// The candidate port the control server's responder bound, 0 until then. Set once per process.
std::uint16_t discovery_bound();

// The answer document (compact, members in name order).
std::string discovery_responder_answer(const base::PortConfig& ports);

// Binds the first candidate bindable on 127.0.0.1 and [::1] together and answers there for ever (until its run time
// is dropped). on_bound hears the bound port, or nothing when no candidate could be bound.
boost::asio::awaitable<void> run_discovery_responder(DiscoveryResponderOptions options,
                                                     std::function<void(std::optional<std::uint16_t>)> on_bound);

}  // namespace td::control
