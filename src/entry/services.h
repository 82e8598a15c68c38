#pragma once

namespace td::entry {

// Plugs the implementations this program holds into the slots their callers read: the control
// API's starters, the page build the control API serves, the web views' shell plugins, the
// evaluation and bus routes, and the application run's own command table and window hooks.
// Called once, before the application run starts.
void install_services();
// The part of it the helper runs need (the clipboard holder and read-back), which start before
// anything else; install_services() includes it.
void install_helper_run_services();

}  // namespace td::entry
