#pragma once

// The address rule of every fetch made on a caller's behalf (net/caller_fetch.h): the web-view
// routes' and the proxy's web-view hosts' alike.

#include <cstdint>
#include <vector>

#include "net/caller_fetch.h"

namespace td::control {

// Our own listeners refused, those bound at run time on other than their usual ports too (the
// discovery responder, the direct API); a test's fixture ports (net::CallerFetchLimits) let
// through.
net::PeerRule caller_peer_rule(std::vector<std::uint16_t> fixture_ports = {});

}  // namespace td::control
