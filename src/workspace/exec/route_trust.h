#pragma once

// Whether the editor extension's exec route may carry commands at all in this run. When the port
// it answers on turns out to be held by another machine, a command sent there would run in that
// machine (credential and key reads included): from then on the route answers "refused" to every
// caller, so each one goes through the root helper into our own machine.

#include <cstdint>
#include <optional>

namespace td::workspace {

// Marks the route untrusted for the rest of the process; the first call logs it.
void distrust_exec_route(std::uint16_t port);
// The port that was found held by another machine, or none while the route is trusted.
std::optional<std::uint16_t> exec_route_distrusted();

// Trusts the route again (tests).
void reset_exec_route_trust();

}  // namespace td::workspace
