#pragma once

// Whether the editor extension's exec route may carry commands at all in this run. When the port
// it answers on turns out to be held by another machine, a command sent there would run in that
// machine (credential and key reads included): from then on the route answers "refused" to every
// caller, so each one goes through the root helper into our own machine.

#include <cstdint>
#include <optional>

#include "base/slot.h"

namespace td::workspace {

// Marks the route untrusted for the rest of the process; the first call logs it.
void distrust_exec_route(std::uint16_t port);
// The port that was found held by another machine, or none while the route is trusted.
std::optional<std::uint16_t> exec_route_distrusted();

// Trusts the route again and forgets every confirmed identity (tests).
void reset_exec_route_trust();

// The command whose output is a machine's identity.
inline constexpr const char* kIdentityCommand = "cat /etc/velk-distro-id 2>/dev/null";

// Whether the route's first command on a port waits for the identity check: the identity our own
// machine gives through the root helper against the one the route gives. The program installs
// it on; tests of other behaviour leave it off.
struct RouteIdentityGate {
  bool required = false;
};
base::Slot<RouteIdentityGate>& route_identity_gate();

// The route on this port was found to lead into our own machine, or nothing is known yet.
void confirm_exec_route(std::uint16_t port);
bool exec_route_confirmed(std::uint16_t port);

}  // namespace td::workspace
