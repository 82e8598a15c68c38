#pragma once

// The pane-reload hook: whoever can reload the editor pane installs its callback here, and
// background watchers that see the editor stuck ask through it. Nothing installs one in this
// build, so a request ends with the requester's own log line.

#include <functional>
#include <string>

#include "base/slot.h"

namespace td::ai {

struct PaneReloadHook {
  std::function<void(const std::string& reason)> reload;  // empty: nobody can reload the pane
};
base::Slot<PaneReloadHook>& pane_reload_hook();

// Calls the installed callback with the reason, one request at a time; whether one ran.
bool request_pane_reload(const std::string& reason);

}  // namespace td::ai
