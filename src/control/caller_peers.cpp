#include "control/caller_peers.h"

#include "control/direct_api_listener.h"
#include "control/discovery_responder.h"
#include "net/fetch_turns.h"

namespace td::control {

net::PeerRule caller_peer_rule() {
  return net::PeerRule{.own_ports = {discovery_bound(), direct_api_bound()},
                       .loopback_allowed = net::caller_fetch_limits().get()->fixture_ports};
}

}  // namespace td::control
