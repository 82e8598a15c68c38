#pragma once

#include <functional>
#include <memory>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/pages/chat_contexts.h"
#include "base/app_handle.h"
#include "core/ai/terminal_launch.h"

namespace td::entry {

// The program's census, made on the first call and handed to every owner that reads one: it runs
// on the program's clock over the program's frame bus, lists the conversations on disk in the
// workspace as the work user, asks the editor extension on its live port through the program's
// one peers, reads the previous census from the program's thread cache and counts its refusals
// and suspects with every other census of the process.
const ai::CensusRun& program_census_run();
// The same census as the refreshes run it: without intent, and with a control request's.
const ai::CensusRefreshSource& program_census_refresh();
// The program's one store of the chat boxes' frames: its census records into it and its delivery
// and thread inspection go straight to the frames it holds. Made on the first call, never freed.
const std::shared_ptr<ai::CtxRoutes>& program_ctx_routes();
// The program's one record of its own tab actions: every owner that opens or focuses a tab notes
// in it and the tabs stream's keep reads it. Made on the first call, never freed.
const std::shared_ptr<ai::TabActions>& program_tab_actions();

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
