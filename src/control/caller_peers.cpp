#include "control/caller_peers.h"

#include "control/direct_api_listener.h"
#include "control/discovery_responder.h"

namespace td::control {

net::PeerRule caller_peer_rule(std::vector<std::uint16_t> fixture_ports) {
  return net::PeerRule{.own_ports = {discovery_bound(), direct_api_bound()},
                       .loopback_allowed = std::move(fixture_ports)};
}

}  // namespace td::control
