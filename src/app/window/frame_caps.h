#pragma once

// Only the focused standalone browser window animates at full speed: the content pages of every
// other one are capped at 4 animation frames per second (through the page function
// __tdSetFrameCap those windows install).

#include <boost/asio/awaitable.hpp>

#include "shell/app_shell.h"

namespace td::app {

// Logs each window's mode change ("[tbw-speed] <label> -> full (in front)|slow") and sends every
// content page its cap (0 or 4), every time.
boost::asio::awaitable<void> frame_caps_apply_all();
// The same as a task; returns at once.
void frame_caps_apply_soon(const shell::AppHandle& app);

}  // namespace td::app
