#include "app/lifecycle/neighbours.h"

#include <mutex>

#include "base/log.h"
#include "base/process_stores.h"

namespace td::app {

Neighbours& neighbours() {
  static Neighbours* table = [] {
    auto* t = new Neighbours();
    t->publish_runtime_identity = [](const std::string&) {
      static std::once_flag once;
      std::call_once(once, [] { base::log("[identity] publishing the runtime identity: {}", kNotAvailable); });
      return false;
    };
    // Until the first-run subsystem lands: the main window.
    t->foreground_target = [](const shell::AppHandle& app) { return base::main_window_label(app->window_labels()); };
    return t;
  }();
  return *table;
}

}  // namespace td::app
