#pragma once

// The shell plugins the application run applies to every web view, in this order:
// "full-permissions" and "process-failed". The entry installs this build's; a run without them
// (a test program) applies none.

#include <functional>
#include <optional>

#include "base/slot.h"
#include "shell/shell.h"

namespace td::webview {

struct ShellPlugins {
  std::function<std::optional<shell::Plugin>()> full_permissions;
  std::function<std::optional<shell::Plugin>()> process_failed;
};
base::Slot<ShellPlugins>& shell_plugins();

}  // namespace td::webview
