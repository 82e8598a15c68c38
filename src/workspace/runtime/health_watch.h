#pragma once

// The code-server health decision behind every statistics poll: three refused polls in a row
// before acting, the inside check that tells a broken host loopback path from a real outage, and
// a bounded restart of code-server (one attempt every five minutes). It reads the management plane
// through management_plane(), checks inside the machine through machine_exec() and restarts
// code-server itself.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "workspace/exec/code_server_liveness.h"

namespace td::workspace {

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
