#include "core/proxy/response/live_port.h"

#include <atomic>

namespace td::proxy {

namespace {

// Constant-initialised: a listener that binds while other files are still starting finds it ready.
std::atomic<std::uint16_t> live_port{0};

}  // namespace

std::uint16_t live_proxy_port() { return live_port.load(); }

void record_live_proxy_port(std::uint16_t port) { live_port.store(port); }

}  // namespace td::proxy
