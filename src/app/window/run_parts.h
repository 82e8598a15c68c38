#pragma once

// What the entry plugs into the application run of its own parts: the invoke command table and the
// capability check. A run without them (a test program) refuses every page call. The main window
// installs its own key handler, window events and UI-bus watchdog.

#include "base/slot.h"
#include "shell/invoke.h"

namespace td::app {

struct RunParts {
  shell::InvokeHandler invoke_handler;  // none: every call is refused
  shell::CapabilityCheck capability_check;
};
base::Slot<RunParts>& run_parts();

}  // namespace td::app
