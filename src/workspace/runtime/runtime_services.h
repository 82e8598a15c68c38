#pragma once

// What the workspace runtime uses of the workspace services, which are built later: code-server
// start, key persistence, the host alias, the lean editor settings and the write-wedge repair.
// Each is a replaceable function whose default answers "not available in this build" in its own
// result shape. The real implementations install themselves with set_runtime_services, tests
// install stand-ins.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace/runtime/runtime.h"

namespace td::workspace {

struct RuntimeServices {
  std::function<std::expected<void, std::string>()> start_code_server;
  // Makes the signed-in session key persistent inside the machine (none: no key).
  std::function<std::expected<void, std::string>(const std::optional<std::string>& key)> ensure_api_key_persistence;
  // Points the name velk-host inside the machine at this computer.
  std::function<std::expected<void, std::string>()> init_host_internal_alias;
  // Adds missing lean defaults to code-server's settings; logs its own outcome, never fails.
  std::function<void()> ensure_lean_workspace;
  // Makes sure the workspace can write files, repairing it when it cannot; narrates to the sink.
  std::function<std::expected<void, std::string>(const std::function<void(const std::string&)>& line)> heal_io_wedge;
};

RuntimeServices default_runtime_services();
RuntimeServices runtime_services();
// Members left empty keep the installed ones.
void set_runtime_services(RuntimeServices services);
void reset_runtime_services();

}  // namespace td::workspace
