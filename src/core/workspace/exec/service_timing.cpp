#include "core/workspace/exec/service_timing.h"

#include <atomic>

namespace td::workspace {
namespace {

const ServiceWaits& default_waits() {
  // Never destroyed: the services run on pool threads that may still wait while the process ends.
  static const auto& waits = *new ServiceWaits({.clock = base::system_clock()});
  return waits;
}

std::atomic<const ServiceWaits*> current_waits{nullptr};

}  // namespace

ServiceWaits::ServiceWaits(Boundaries boundaries) : ServiceWaits(boundaries, Options{}) {}

ServiceWaits::ServiceWaits(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}

const ServiceWaits& service_waits() {
  const ServiceWaits* waits = current_waits.load(std::memory_order_acquire);
  return waits ? *waits : default_waits();
}

void use_service_waits(const ServiceWaits* waits) { current_waits.store(waits, std::memory_order_release); }

}  // namespace td::workspace
