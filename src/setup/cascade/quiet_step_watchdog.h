#pragma once

// Runs beside every step the cascade runs: a "still working" line to the set-up page every tick,
// and, for ensure-workspace only, once per step run, a word to the user when the step's live log
// stayed silent too long: the drive is full (a halt banner), or set-up keeps waiting and Retry
// starts the step again. It never stops, cancels or retries the step itself.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "setup/cascade/cascade_timing.h"
#include "shell/app_shell.h"

namespace td::setup {

// Runs until it is cancelled (the cascade races it against the step and cancels it when the
// step's last try ended).
boost::asio::awaitable<void> quiet_step_watchdog(shell::AppHandle app, std::string step_id, std::string label,
                                                 CascadePacing pacing);

}  // namespace td::setup
