#pragma once

// The services the set-up callback starts that other subsystems provide. Each default logs (or
// answers) "not available in this build"; the subsystem that provides the service replaces it
// when it lands (set the member before the application runs).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

namespace td::app {

using Service = std::function<void(const shell::AppHandle&)>;
using EventHandler = std::function<void(const shell::AppHandle&, const nlohmann::json& payload)>;

// A service of another subsystem that is not part of this build: logs that once per call.
Service unavailable_service(std::string name);

struct SetupServices {
  Service linux_front_register = unavailable_service("front-window hooks");
  Service show_main_window;  // the tray's "show"; default: focus or re-create the main window

  Service reconnect_watch = unavailable_service("reconnect-dialog watch");
  Service orphan_sweep = unavailable_service("orphan sweep");
  Service oom_steering = unavailable_service("OOM steering");
  Service ext_host_watch = unavailable_service("extension-host watch");
  // The workspace runtime's kind name ("NspawnHost").
  std::function<std::expected<std::string, std::string>(const shell::AppHandle&)> select_runtime;
  // Binds the development file server when a build folder exists; true when it serves.
  std::function<bool(const shell::AppHandle&)> dev_file_server = [](const shell::AppHandle&) { return false; };
  std::function<void(std::uint16_t port, const shell::AppHandle&, std::function<void(std::uint16_t)> start,
                     std::function<void()> restart)>
      supervise_proxy_server;
  std::function<void(std::string label, std::uint16_t port, int failure_limit, const shell::AppHandle&,
                     std::function<void()> restart)>
      watch_port;
};

SetupServices& setup_services();

}  // namespace td::app
