#pragma once

// The code-server health decision behind every statistics poll: three refused polls in a row
// before acting, the inside check that tells a broken host loopback path from a real outage, and
// a bounded restart of code-server (one attempt every five minutes).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "workspace/editor/editor_exec.h"
#include "workspace/services/code_server_liveness.h"

namespace td::workspace {

struct HealthWatchHooks {
  std::function<bool()> wedged;
  // The runtime's latch: the user stopped the workspace.
  std::function<bool()> user_stopped;
  // The cheap list query that lets a wedged management plane clear itself (bounded by the hook).
  std::function<void()> canary;
  // Runs the shell command inside the machine, bounded to 5 s (a time-out is an error).
  std::function<ExecResult(const std::string& command)> inside_exec;
  std::function<uint16_t()> code_server_port;
  // Starts code-server again; runs on a background task.
  std::function<std::expected<void, std::string>()> start_code_server;
};
HealthWatchHooks default_health_watch_hooks();
base::Slot<HealthWatchHooks>& health_watch_hooks();

// None when code-server is healthy; otherwise the answer the statistics probe gives instead of
// its figures. `now` is Unix seconds.
std::optional<nlohmann::json> code_server_health(HttpLiveness http, std::string_view stats_text, uint64_t now);

// wsl_wedged, migration_pending and migration_audit as every statistics answer carries them.
void add_workspace_state(nlohmann::json& answer);

// The episode's logged flag, cleared when the workspace is not set up.
void clear_unhealthy_logged();
// Forgets the streak, the time stamps and the flag (tests).
void reset_health_watch();

}  // namespace td::workspace
