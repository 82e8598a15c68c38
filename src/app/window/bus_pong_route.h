#pragma once

namespace td::app {

// Serves POST /ui/_bus-pong: the shell page echoes every "td-bus-ping" there, and the UI-bus
// watchdog reads the age of the last echo to tell whether the page still answers.
void install_bus_pong_route();

}  // namespace td::app
