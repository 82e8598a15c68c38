#pragma once

// Watches for a Claude sign-in finished after its set-up step gave up: while a sign-in banner of
// set-up is up it asks the control API every little while whether Claude is signed in, and on
// the first yes takes the banner down, brings the main window forward and runs set-up again from
// where it stopped. At most one watcher runs; it ends by itself once the banner is gone or a
// cascade started.

#include <boost/asio/awaitable.hpp>

#include "setup/cascade/cascade_timing.h"
#include "shell/app_shell.h"

namespace td::setup {

// Raises claude_drama_active and starts the watcher unless one runs; returns at once.
// Its pauses, and the cascade it resumes, come with `pacing`.
void spawn_claude_auth_watcher(const shell::AppHandle& app, CascadePacing pacing);

// Shows, raises and focuses the main window ("td", else "main") when there is one.
boost::asio::awaitable<void> bring_main_window_forward(shell::AppHandle app);

}  // namespace td::setup
