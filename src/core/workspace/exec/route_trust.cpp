#include "core/workspace/exec/route_trust.h"

#include <atomic>
#include <mutex>
#include <set>

#include "base/guarded.h"
#include "base/log.h"

namespace td::workspace {

namespace {

// 0: trusted; otherwise the port that another machine holds.
std::atomic<std::uint32_t>& distrusted_port() {
  // The program has one workspace machine, so one verdict on whether its route is ours.
  static std::atomic<std::uint32_t> port{0};
  return port;
}

}  // namespace

void distrust_exec_route(std::uint16_t port) {
  std::uint32_t expected = 0;
  const std::uint32_t value = port == 0 ? 0x10000u : port;  // a port of 0 still counts as distrusted
  if (distrusted_port().compare_exchange_strong(expected, value)) {
    base::log("[exec] editor exec route :{} leads into another machine: every workspace command of this run goes "
              "through the workspace helper",
              port);
  }
}

std::optional<std::uint16_t> exec_route_distrusted() {
  const std::uint32_t value = distrusted_port().load();
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value & 0xFFFFu);
}

namespace {

// The ports whose route led into our own machine when its identity was checked.
using Confirmed = base::Guarded<std::set<std::uint16_t>>;

Confirmed& confirmed() {
  // The program has one workspace machine, so one set of ports whose route was confirmed ours.
  static Confirmed c;
  return c;
}

}  // namespace

void reset_exec_route_trust() {
  distrusted_port().store(0);
  std::lock_guard lk(confirmed().mutex);
  confirmed().value.clear();
}

TD_SLOT(workspace, route_identity_gate, RouteIdentityGate);

void confirm_exec_route(std::uint16_t port) {
  std::lock_guard lk(confirmed().mutex);
  confirmed().value.insert(port);
}

bool exec_route_confirmed(std::uint16_t port) {
  std::lock_guard lk(confirmed().mutex);
  return confirmed().value.contains(port);
}

}  // namespace td::workspace
