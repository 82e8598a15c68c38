#pragma once

// The handle services keep to reach the application's windows and web views. The shell defines
// the class (shell/app_shell.h); a library below the shell that only passes the handle on, or
// declares a function or slot that takes it, needs this declaration alone.

#include <memory>

namespace td::shell {

class AppShell;
using AppHandle = std::shared_ptr<AppShell>;

}  // namespace td::shell
