#include "core/workspace/exec/service_timing.h"

#include "base/pause.h"

namespace td::workspace {

void ServiceTiming::pause(std::chrono::milliseconds wait) const { base::pause_for(sleep, wait); }

std::chrono::steady_clock::time_point ServiceTiming::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

TD_SLOT(workspace, service_timing, ServiceTiming);

}  // namespace td::workspace
