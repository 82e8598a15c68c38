#pragma once

// The reverse proxy's development file server, which the set-up callback starts (tests put
// another function in its place before the application runs).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy/dev_file_server.h"
#include "shell/app_shell.h"

namespace td::app {

using Service = std::function<void(const shell::AppHandle&)>;
using EventHandler = std::function<void(const shell::AppHandle&, const nlohmann::json& payload)>;

struct SetupServices {
  // Binds the development file server when a build folder exists; true when it serves.
  std::function<bool(const shell::AppHandle&)> dev_file_server = [](const shell::AppHandle&) {
    return proxy::start_dev_file_server();
  };
};

SetupServices& setup_services();

}  // namespace td::app
