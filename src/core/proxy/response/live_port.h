#pragma once

#include <cstdint>

// The port the proxy's most recent listener bound. The server records it as it binds; the port
// forwarders read it to refuse forwarding to the proxy itself, and the restart route to answer
// with it. It sits below both so that neither has to reach the other.

namespace td::proxy {

// The port the most recent listener bound (0 before any did). Safe from any thread.
std::uint16_t live_proxy_port();

// Called by the listener once it has bound.
void record_live_proxy_port(std::uint16_t port);

}  // namespace td::proxy
