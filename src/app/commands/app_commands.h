#pragma once

#include <string>

#include "app/commands/command_table.h"

namespace td::app {

// The application's own commands (zoom, front-end errors, focus, quit, tray, developer tools,
// hit-test rectangles and the thin annotate commands) put into the command table.
void install_app_commands(CommandTable& table);
// The ports and set-up state commands this build answers itself.
void install_port_commands(CommandTable& table);
void install_setup_commands(CommandTable& table);

// Whether the annotate overlay's page said it is ready.
bool annotate_overlay_ready();
void set_annotate_overlay_ready(bool ready);

// The default tray-host check: a StatusNotifierWatcher owns its name on the session bus, or the
// session is X11, or there is no Wayland display. Never blocks: the bus is watched from the main
// loop and the last answer is kept (until the bus first answers, only the session counts).
bool detect_tray_host();
// Starts that watch (once; later calls do nothing).
void watch_tray_host();

// The default quit: releases the companion bridge app (at most 3 s), then exits with code 0.
void default_quit_app(const shell::AppHandle& app);

}  // namespace td::app
