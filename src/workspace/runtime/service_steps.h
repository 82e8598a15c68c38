#pragma once

// The steps of the workspace services that bringing the machine up and proving it take:
// code-server's start and install, key persistence, the host alias, the lean editor settings and
// the write-wedge repair. The defaults are the services themselves; tests put stand-ins here.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/slot.h"

namespace td::workspace {

struct ServiceSteps {
  std::function<std::expected<void, std::string>()> start_code_server;
  // Installs code-server inside the machine when its binary is missing.
  std::function<std::expected<void, std::string>()> ensure_code_server_installed;
  // Makes the signed-in session key persistent inside the machine (none: no key).
  std::function<std::expected<void, std::string>(const std::optional<std::string>& key)> ensure_api_key_persistence;
  // Points the name velk-host inside the machine at this computer.
  std::function<std::expected<void, std::string>()> init_host_internal_alias;
  // Adds missing lean defaults to code-server's settings; logs its own outcome, never fails.
  std::function<void()> ensure_lean_workspace;
  // Makes sure the workspace can write files, repairing it when it cannot; narrates to the sink.
  std::function<std::expected<void, std::string>(const std::function<void(const std::string&)>& line)> heal_io_wedge;
};
base::Slot<ServiceSteps>& service_steps();

}  // namespace td::workspace
