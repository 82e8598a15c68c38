#pragma once

// Follows whether the main window is off screen (hidden or minimised) and which panel tabs are
// parked in the background: publishes the main window's state for the editor wake-up and the
// prompt jobs and logs every change. The web views are left as they are: WebKitGTK already stops
// painting views that are unmapped or iconified.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app_shell.h"

namespace td::app {

// A panel tab was put in the background (parked) or shown again; logs only real changes.
void hidden_quiet_set_parked(std::string_view label, bool parked);
// A closed panel's label is forgotten, without a log line.
void hidden_quiet_forget(std::string_view label);

// Reads the main window's state once and applies it; calls take turns, so the last one to end
// has read the window last.
boost::asio::awaitable<void> hidden_quiet_apply();
// The same as a task; returns at once.
void hidden_quiet_apply_soon(const shell::AppHandle& app);

}  // namespace td::app
