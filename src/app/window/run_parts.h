#pragma once

// What the entry plugs into the application run of its own parts: the invoke command table, the
// capability check and the hooks each new main window gets (keyboard shortcuts, window events,
// UI-bus watchdog). A run without them (a test program) refuses every page call and builds a
// bare main window.

#include <functional>
#include <memory>
#include <vector>

#include "base/slot.h"
#include "shell/app_shell.h"
#include "shell/invoke.h"
#include "shell/window.h"

namespace td::app {

using MainWindowHook = std::function<void(const shell::AppHandle&, const std::shared_ptr<shell::Window>&)>;

struct RunParts {
  shell::InvokeHandler invoke_handler;  // none: every call is refused
  shell::CapabilityCheck capability_check;
  // Called with the new main window once it is built (main thread), in this order.
  std::vector<MainWindowHook> main_window_hooks;
};
base::Slot<RunParts>& run_parts();

}  // namespace td::app
