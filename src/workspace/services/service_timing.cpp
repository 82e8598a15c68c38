#include "workspace/services/service_timing.h"

#include "base/tunable.h"

namespace td::workspace {
namespace {

base::Tunable<ServiceTiming>& tunable_timing() {
  static base::Tunable<ServiceTiming> timing;
  return timing;
}

}  // namespace

void ServiceTiming::pause(std::chrono::milliseconds wait) const { base::pause_for(sleep, wait); }

std::chrono::steady_clock::time_point ServiceTiming::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

ServiceTiming service_timing() { return tunable_timing().get(); }
void set_service_timing(ServiceTiming timing) { tunable_timing().set(std::move(timing)); }
void reset_service_timing() { tunable_timing().reset(); }

}  // namespace td::workspace
