#pragma once

// The code-server health decision behind every statistics poll: three refused polls in a row
// before acting, the inside check that tells a broken host loopback path from a real outage, and
// a bounded restart of code-server (one attempt every five minutes), which it starts itself.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {

// Why the statistics probe gives no figures, as a value: how code-server failed its probes (a
// code the callers tell apart), the text the answer carries and the members it carries besides.
enum class UnhealthyCode {
  inconclusive,        // neither probe vouches either way (the management plane may be wedged)
  debouncing,          // a refused probe, short of the three in a row that act
  host_loopback_down,  // the host's loopback path is down while code-server answers inside the machine
  not_responding,      // three refused probes in a row: code-server does not answer
};
struct CodeServerUnhealthy {
  UnhealthyCode code;
  std::string error;
  nlohmann::json members = nlohmann::json::object();  // the streak, the restart, the workspace's state

  // The statistics answer: `ok` false, `error`, `runtime`, the code's own flags and the members.
  nlohmann::json answer() const;
};

class HealthWatch {
 public:
  struct Boundaries {
    ManagementPlane plane;
    // Helper-style arguments inside the machine (exec_in_distro).
    std::function<ExecResult(const Args& args, std::stop_token stop)> exec_in_distro;
    // code-server's start the bounded restart runs (the services' start_code_server).
    std::function<std::expected<void, std::string>()> start_code_server;
  };
  explicit HealthWatch(Boundaries boundaries);

  // Nothing when code-server is healthy; otherwise why the statistics probe gives no figures.
  // `now` is Unix seconds.
  std::expected<void, CodeServerUnhealthy> code_server_health(HttpLiveness http, std::string_view stats_text, uint64_t now);

  // wsl_wedged, migration_pending and migration_audit as every statistics answer carries them.
  void add_workspace_state(nlohmann::json& answer) const;

  // The episode's logged flag, cleared when the workspace is not set up.
  void clear_unhealthy_logged();

 private:
  ExecResult inside_exec(const std::string& command);

  Boundaries boundaries_;
  std::atomic<uint32_t> streak_{0};
  std::atomic<bool> logged_{false};
  std::atomic<uint64_t> last_log_{0};
  std::atomic<uint64_t> last_restart_{0};
  std::atomic<uint64_t> last_canary_{0};
};

}  // namespace td::workspace
