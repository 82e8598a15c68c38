#include "workspace/runtime/health_watch.h"

#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "core/health/health.h"
#include "workspace/code_server/code_server_service.h"

namespace td::workspace {
namespace {

constexpr uint64_t kLogEverySecs = 30;
constexpr uint64_t kRestartEverySecs = 300;
constexpr uint64_t kCanaryEverySecs = 30;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

nlohmann::json with_runtime(nlohmann::json answer) {
  answer["runtime"] = "nspawn_host";
  return answer;
}

void start_restart_task() {
  base::spawn_blocking("code-server-restart", [] {
    base::log("[machine] health monitor: restarting code-server (bounded, 1 attempt / 5 min)");
    if (auto started = start_code_server(); !started) {
      base::log("[machine] health monitor: code-server restart FAILED: {}", started.error());
    } else {
      base::log("[machine] health monitor: code-server restart attempt completed");
    }
  });
}

}  // namespace

HealthWatch::HealthWatch(Boundaries boundaries) : boundaries_(std::move(boundaries)) {}

// Runs the shell command inside the machine, bounded to 5 s (a time-out is an error).
ExecResult HealthWatch::inside_exec(const std::string& command) {
  auto r = base::wait_blocking_within("code-server-inside-check", std::chrono::seconds(5),
                                      [exec = boundaries_.exec_in_distro, command](std::stop_token stop) {
                                        return exec({"bash", "-lc", command}, std::move(stop));
                                      });
  if (!r) return std::unexpected(std::string("inside check exceeded 5s"));
  return std::move(*r);
}

void HealthWatch::add_workspace_state(nlohmann::json& answer) const {
  answer["wsl_wedged"] = boundaries_.plane.wedged();
  if (auto pending = health::pending_migration()) {
    answer["migration_pending"] = {{"installed", pending->first}, {"expected", pending->second}};
  } else {
    answer["migration_pending"] = nullptr;
  }
  if (auto audit = health::pending_migration_audit()) {
    answer["migration_audit"] = *audit;
  } else {
    answer["migration_audit"] = nullptr;
  }
}

std::optional<nlohmann::json> HealthWatch::code_server_health(HttpLiveness http, std::string_view stats_text,
                                                              uint64_t now) {
  const ManagementPlane* plane = &boundaries_.plane;
  if (plane->wedged() && since(now, last_canary_.load()) >= kCanaryEverySecs) {
    last_canary_.store(now);
    // The list query is bounded by its own limit; the wait here only keeps the poll moving.
    (void)base::wait_blocking_within("wsl-canary", std::chrono::seconds(5),
                                     [query = plane->list_query](std::stop_token stop) { return query(std::move(stop)); });
  }
  const bool inside = stats_text.find("CS=1") != std::string_view::npos;
  if (http == HttpLiveness::alive || (http == HttpLiveness::inconclusive && inside)) {
    streak_.store(0);
    logged_.store(false);
    return std::nullopt;
  }
  if (http == HttpLiveness::inconclusive) {
    // Nothing vouches either way (our stats texts always carry the inside marker): the streak
    // stays as it is.
    nlohmann::json answer{{"ok", false},
                          {"unknown", true},
                          {"error", "probes inconclusive (wsl management plane may be wedged)"}};
    add_workspace_state(answer);
    if (auto pending = health::pending_migration()) {
      health::migration_nag_seen(pending->second, now);
      answer["migration_nag"] = health::migration_nag_state(pending->second, now);
    } else {
      health::migration_nag_clear();
      answer["migration_nag"] = nullptr;
    }
    return with_runtime(std::move(answer));
  }
  const uint32_t streak = streak_.fetch_add(1) + 1;
  if (streak < 3) {
    return with_runtime(nlohmann::json{
        {"ok", false},
        {"unknown", true},
        {"suspect", true},
        {"streak", streak},
        {"error", "health probe failed; debouncing (3 consecutive required before acting)"}});
  }
  if (!plane->wedged()) {
    const uint16_t port = base::PortConfig::load().code_server;
    const auto inside_check = inside_exec(
        fmt::format("curl -sf -o /dev/null -m 2 http://localhost:{}/healthz && echo IN=1 || echo IN=0", port));
    if (inside_check && inside_check->find("IN=1") != std::string::npos) {
      if (since(now, last_log_.load()) >= kLogEverySecs) {
        base::log("[machine] host loopback REFUSES :{} but code-server answers healthy INSIDE the workspace machine "
                  "({} consecutive host failures), remediation suppressed, host port-forward flap suspected "
                  "(issue #26)",
                  port, streak);
        last_log_.store(now);
      }
      return with_runtime(nlohmann::json{
          {"ok", false},
          {"unknown", true},
          {"host_loopback_down", true},
          {"error",
           "host loopback path down; code-server healthy inside the workspace machine (no restart, it would not help)"}});
    }
  }
  if (!logged_.load() || since(now, last_log_.load()) >= kLogEverySecs) {
    base::log("[machine] Workspace unhealthy, code-server not responding (http=Some(false) machine_alive={}, {} "
              "consecutive, inside-check did not vouch), attempting bounded auto-restart",
              inside, streak);
    last_log_.store(now);
    logged_.store(true);
  }
  bool attempted = false;
  if (!plane->wedged() && !plane->user_stopped()) {
    uint64_t last = last_restart_.load();
    while (since(now, last) >= kRestartEverySecs || last == 0) {
      if (last_restart_.compare_exchange_weak(last, now)) {
        attempted = true;
        break;
      }
    }
  }
  if (attempted) start_restart_task();
  nlohmann::json answer{{"ok", false},
                        {"needs_restart", true},
                        {"restart_attempted", attempted},
                        {"error", "code-server not responding"}};
  add_workspace_state(answer);
  return with_runtime(std::move(answer));
}

void HealthWatch::clear_unhealthy_logged() { logged_.store(false); }

}  // namespace td::workspace
