#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "control/control_server.h"
#include "control/dispatch.h"

// Bringing the control API up, once per process from the application's set-up callback.

namespace td::control {

struct ControlStartOptions {
  ControlServerOptions server;
  // When the start-up task runs the migration.
  std::chrono::milliseconds startup_delay{150'000};
};

// Schedules the start-up task (once per process), registers the application handle for the
// control API, starts the AI-thread tasks and launches the server thread. The server runs for the
// rest of the process.
std::expected<void, std::string> start_control_server(const SharedApp& app, std::uint16_t control_port);

// The same with every setting given; answers the running server (tests stop it).
std::expected<std::unique_ptr<ControlServer>, std::string> start_control_server(const SharedApp& app,
                                                                               ControlStartOptions options);

}  // namespace td::control
