#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/slot.h"
#include "control/control_server.h"
#include "control/dispatch.h"

// Bringing the control API up, once per process from the application's set-up callback.

namespace td::control {

struct ControlStartOptions {
  ControlServerOptions server;
  // When the start-up task runs the migration.
  std::chrono::milliseconds startup_delay{150'000};
};

// The application the control API runs with, for work that reaches the windows without a request
// of its own: entry/services.cpp installs the GTK shell's, the same the program's run hands to the
// control server. Without one, nothing is shown.
struct ControlApp {
  SharedApp app;
};
base::Slot<ControlApp>& control_app();

// Schedules the start-up task (once per process), starts the AI-thread tasks and launches the
// server thread. The server runs for the rest of the process.
std::expected<void, std::string> start_control_server(const SharedApp& app, std::uint16_t control_port);

// The same with every setting given; answers the running server (tests stop it).
std::expected<std::unique_ptr<ControlServer>, std::string> start_control_server(const SharedApp& app,
                                                                               ControlStartOptions options);

}  // namespace td::control
