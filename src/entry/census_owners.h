#pragma once

#include <functional>

#include "base/app_handle.h"

namespace td::entry {

// Makes the AI engine's census-and-tabs owners once, with the program's own boundaries, and puts
// the routes they serve behind their keys. Called once from install_services().
void install_census_owners();

// Starts the program's census sweep as a task of its own (the sweeper's starter of it).
std::function<void()> census_sweep_start();
// Starts the program's reconnect-dialog and stale-toast watcher as a task of its own.
std::function<void()> reconnect_watch_start();
// The AI-thread background tasks' start, with the program's page event drain.
std::function<void(const shell::AppHandle&)> thread_tasks_start();

}  // namespace td::entry
