#pragma once

// What the rest of the program calls of system care: the host upkeep checks started at launch.

#include "shell/app_shell.h"

namespace td::syscare {

// Starts the host upkeep checks (low disk, swap, pending updates, restart needed); returns at once.
void start(const shell::AppHandle& app);

}  // namespace td::syscare
