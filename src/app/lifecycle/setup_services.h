#pragma once

// The reverse proxy's services the set-up callback starts: the development file server, the
// proxy's supervisor and the control-port watch. Unset, each is logged as not available in this
// build; the reverse proxy replaces them when it lands (set the members before the application
// runs).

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

struct SetupServices {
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
