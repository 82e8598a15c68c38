#include "proxy/response/live_port.h"

#include <atomic>

namespace td::proxy {

namespace {

std::atomic<std::uint16_t>& live_port() {
  static std::atomic<std::uint16_t> port{0};
  return port;
}

}  // namespace

std::uint16_t live_proxy_port() { return live_port().load(); }

void record_live_proxy_port(std::uint16_t port) { live_port().store(port); }

}  // namespace td::proxy
