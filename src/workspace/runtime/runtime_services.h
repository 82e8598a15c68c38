#pragma once

// What the workspace runtime uses of other parts: exec inside the machine (the runtime's exec
// helpers), code-server start, key persistence, statistics, the host alias, the lean editor
// settings, the write-wedge repair, the pending image migration and its approval, the disk-space
// query and set-up telemetry. Each is a replaceable function; the defaults of parts not yet in this
// build answer "not available in this build" in their own result shape. The real implementations install
// themselves with set_runtime_services, tests install stand-ins.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace/runtime/runtime.h"

namespace td::workspace {

struct DiskSpace {
  std::string mount;  // the mount point holding the machines
  uint64_t free = 0;  // bytes available to the workspace
  uint64_t total = 0;
};

// One set-up telemetry call of the step "ensure-workspace".
struct TelemetryEvent {
  enum class Kind { phase_start, phase_ok, phase_ok_with, phase_fail, progress };
  Kind kind = Kind::phase_start;
  std::string step;
  std::string phase;
  std::string failure;      // phase_fail
  std::string message;      // phase_fail
  nlohmann::json extra;     // phase_ok_with: extra members
  uint64_t done = 0;        // progress
  uint64_t total = 0;       // progress
};

struct RuntimeServices {
  // Runs an argument list inside the machine (editor route when it has answered, else the root
  // helper); the output or an error text.
  std::function<std::expected<std::string, std::string>(const std::vector<std::string>& args)> exec_in_distro;
  // Runs a shell command line as root inside the machine.
  std::function<std::expected<std::string, std::string>(const std::string& command)> dexec_root;
  std::function<std::expected<void, std::string>()> start_code_server;
  // Makes the signed-in session key persistent inside the machine (none: no key).
  std::function<std::expected<void, std::string>(const std::optional<std::string>& key)> ensure_api_key_persistence;
  std::function<std::expected<nlohmann::json, std::string>()> workspace_stats;
  // Points the name velk-host inside the machine at this computer.
  std::function<std::expected<void, std::string>()> init_host_internal_alias;
  // Adds missing lean defaults to code-server's settings; logs its own outcome, never fails.
  std::function<void()> ensure_lean_workspace;
  // Makes sure the workspace can write files, repairing it when it cannot; narrates to the sink.
  std::function<std::expected<void, std::string>(const std::function<void(const std::string&)>& line)> heal_io_wedge;
  // The workspace-image migration waiting for the user's consent (installed tag, expected tag).
  std::function<void(const std::string& installed, const std::string& expected)> set_pending_migration;
  std::function<void()> clear_pending_migration;
  // Reads and clears the user's one-shot approval of that migration.
  std::function<bool()> take_migration_approval;
  // Free space of the disk holding the machines; none when it cannot be measured.
  std::function<std::optional<DiskSpace>()> host_disk_free_total;
  std::function<void(const TelemetryEvent&)> telemetry;
};

RuntimeServices default_runtime_services();
RuntimeServices runtime_services();
// Members left empty keep the installed ones.
void set_runtime_services(RuntimeServices services);
void reset_runtime_services();

}  // namespace td::workspace
