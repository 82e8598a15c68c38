#pragma once

namespace td::entry {

// Plugs the implementations this program holds into the slots their callers read: the control
// API's starters, the page build the control API serves, the web views' shell plugins, the
// evaluation and bus routes, and the application run's own command table and window hooks.
// Called once, before the application run starts.
void install_services();

}  // namespace td::entry
