#pragma once

// The services of other subsystems that the application run calls. Each member starts with a
// default that answers "not available in this build" in its own result shape (or does nothing
// where the caller expects nothing back); the subsystem that provides the service replaces
// it when it lands (set the member once, before run()).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/app_shell.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace td::app {

inline constexpr std::string_view kNotAvailable = "not available in this build";

struct Neighbours {
  // Workspace services: lets the workspace machine stop once the application has gone.
  std::function<void()> release_distro_keeper = [] {};

  // Control API and its two listeners (each starts its own thread or task and returns).
  std::function<std::expected<void, std::string>(const shell::AppHandle&, std::uint16_t control_port)>
      start_control_api = [](const shell::AppHandle&, std::uint16_t) {
        return std::expected<void, std::string>(std::unexpected(std::string(kNotAvailable)));
      };
  std::function<std::expected<void, std::string>()> start_discovery_listener = [] {
    return std::expected<void, std::string>(std::unexpected(std::string(kNotAvailable)));
  };
  std::function<std::expected<void, std::string>(const std::string& hostname, std::uint16_t control_port)>
      start_direct_api_listener = [](const std::string&, std::uint16_t) {
        return std::expected<void, std::string>(std::unexpected(std::string(kNotAvailable)));
      };

  // Web-view runtime: the shell plugins applied to every web view ("full-permissions",
  // "process-failed"); none until that subsystem lands.
  std::function<std::optional<shell::Plugin>()> full_permissions_plugin = [] {
    return std::optional<shell::Plugin>();
  };
  std::function<std::optional<shell::Plugin>()> process_failed_plugin = [] {
    return std::optional<shell::Plugin>();
  };

  // The invoke command table and the capability tables; unset: every call is refused.
  shell::InvokeHandler command_table;
  shell::CapabilityCheck capability_check;
};

// The process-wide table (set its members before run()).
Neighbours& neighbours();

}  // namespace td::app
