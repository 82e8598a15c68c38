#include "app/lifecycle/neighbours.h"

#include "base/process_stores.h"

namespace td::app {

Neighbours& neighbours() {
  static Neighbours* table = [] {
    auto* t = new Neighbours();
    // Until the first-run subsystem lands: the main window.
    t->foreground_target = [](const shell::AppHandle& app) { return base::main_window_label(app->window_labels()); };
    return t;
  }();
  return *table;
}

}  // namespace td::app
