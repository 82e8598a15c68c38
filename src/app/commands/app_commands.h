#pragma once

#include <functional>
#include <string>

#include "app/commands/command_table.h"
#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::app {

// The commands the application answers itself: zoom, front-end errors, focus, quit, tray,
// developer tools, hit-test rectangles and the thin annotate commands; the ports; the stored
// set-up state.
void add_app_commands(CommandHandlers& handlers);
void add_port_commands(CommandHandlers& handlers);
void add_setup_commands(CommandHandlers& handlers);
// get_container_stats: the workspace runtime's statistics, each answer also kept as the latest snapshot.
void add_container_commands(CommandHandlers& handlers);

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

// The tray's Quit and the tray-host check, as the quit command and the main window's close
// button use them; a test puts fakes here so that it neither ends its process nor asks the
// session bus.
struct TrayActions {
  std::function<void(const shell::AppHandle&)> quit = default_quit_app;
  std::function<bool()> host_present = detect_tray_host;
};
base::Slot<TrayActions>& tray_actions();

}  // namespace td::app
