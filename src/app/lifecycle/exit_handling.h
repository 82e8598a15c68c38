#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/lifecycle/timing.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"
#include "shell/shell.h"

namespace td::app {

// The run-event handler of the event loop: logs the exit request, and at the exit logs the uptime
// on `clock`, writes the clean-shutdown marker, tells `telemetry` and lets the workspace go (or keeps it held when the
// application is restarting itself).
void handle_run_event(const shell::RunEvent& event, const base::Clock& clock, telemetry::Sender& telemetry);

// At set-up: consumes the previous run's clean-shutdown marker and records whether that run
// ended uncleanly: only a run that left its start marker ("run-started") and no clean-shutdown
// marker did; a first start on a fresh home is not an unclean one. Then leaves this run's start
// marker.
void check_clean_shutdown();

// The task that turns the first SIGTERM or SIGINT into an orderly exit with status 0 (after at
// most `timing.editor_save_limit` for saving the editor).
void start_signal_task(const shell::AppHandle& app, const Timing& timing);

// The heartbeat thread: "[heartbeat] alive {n}s" after every interval on the clock, which lives
// for the process.
void start_heartbeat(const Timing& timing, base::Clock& clock);

// True (and the stamp rewritten with `now`) when no watchdog restart happened in the 600
// seconds before `now`, by the stamp file; a missing or unreadable stamp counts as time 0.
bool watchdog_restart_allowed(const std::filesystem::path& stamp, std::uint64_t now);

// Restarts the application for a watchdog, at most once per 10 minutes across runs; a refused
// restart is logged and the call returns. `now` is the clock's wall time.
void watchdog_restart(const shell::AppHandle& app, std::string_view reason, const base::Clock& clock);

}  // namespace td::app
