#include "workspace/services/service_timing.h"

#include <mutex>
#include <thread>

namespace td::workspace {
namespace {

struct Installed {
  std::mutex mutex;
  ServiceTiming timing;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

void ServiceTiming::pause(std::chrono::milliseconds wait) const {
  if (sleep) {
    sleep(wait);
  } else if (wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
}

std::chrono::steady_clock::time_point ServiceTiming::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

ServiceTiming service_timing() {
  std::lock_guard lk(installed().mutex);
  return installed().timing;
}

void set_service_timing(ServiceTiming timing) {
  std::lock_guard lk(installed().mutex);
  installed().timing = std::move(timing);
}

void reset_service_timing() { set_service_timing({}); }

}  // namespace td::workspace
