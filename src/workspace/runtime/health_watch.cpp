/*
 * Turns one HTTP probe result and the statistics text into a verdict on code-server and, when it
 * stays down, starts a restart in the background. Each call of code_server_health weighs the
 * milder explanations first and reaches the restart last. The refusal streak and the times of the
 * last log line, canary and restart live in atomics between calls, all measured against the
 * caller's `now`. CodeServerUnhealthy::answer then renders the verdict as JSON.
 */
#include "workspace/runtime/health_watch.h"

#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "core/health/health.h"

namespace td::workspace {
namespace {

// These are the least spacings in seconds, the unit of `now`.
constexpr uint64_t kLogEverySecs = 30;
constexpr uint64_t kRestartEverySecs = 300;
constexpr uint64_t kCanaryEverySecs = 30;

// Gives 0 when the clock has stepped back, where the unsigned subtraction would wrap to a huge age
// and open the time gates at once. For example, now 100 and then 130 give 0.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }


// The task owns its copy of the callable and the poll does not wait for it, so the outcome of the
// start reaches the log only.
void start_restart_task(std::function<std::expected<void, std::string>()> start) {
  base::spawn_blocking("code-server-restart", [start = std::move(start)] {
    base::log("[machine] health monitor: restarting code-server (bounded, 1 attempt / 5 min)");
    if (auto started = start(); !started) {
      base::log("[machine] health monitor: code-server restart FAILED: {}", started.error());
    } else {
      base::log("[machine] health monitor: code-server restart attempt completed");
    }
  });
}

}  // namespace

// The fixed keys are written after the copied members, so a member named ok, error or runtime
// cannot replace them. Members that are not an object give way to an empty one, which can be
// assigned by key.
nlohmann::json CodeServerUnhealthy::answer() const {
  nlohmann::json answer = members.is_object() ? members : nlohmann::json::object();
  answer["ok"] = false;
  answer["error"] = error;
  answer["runtime"] = "nspawn_host";
  switch (code) {
    case UnhealthyCode::inconclusive: answer["unknown"] = true; break;
    case UnhealthyCode::debouncing:
      answer["unknown"] = true;
      answer["suspect"] = true;
      break;
    case UnhealthyCode::host_loopback_down:
      answer["unknown"] = true;
      answer["host_loopback_down"] = true;
      break;
    case UnhealthyCode::not_responding: answer["needs_restart"] = true; break;
  }
  return answer;
}

HealthWatch::HealthWatch(Boundaries boundaries) : boundaries_(std::move(boundaries)) {}

// Runs the shell command inside the machine, bounded to 5 s (a time-out is an error).
ExecResult HealthWatch::inside_exec(const std::string& command) {
  // The callable and the command are captured by copy, so the work does not depend on this object
  // or on the caller's string. A time-out becomes an error here, while the exec's own error passes
  // through below.
  auto r = base::wait_blocking_within("code-server-inside-check", std::chrono::seconds(5),
                                      [exec = boundaries_.exec_in_distro, command](std::stop_token stop) {
                                        return exec({"bash", "-lc", command}, std::move(stop));
                                      });
  if (!r) return std::unexpected(std::string("inside check exceeded 5s"));
  return std::move(*r);
}

// Null is written when nothing is pending, so readers find these keys either way.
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

std::expected<void, CodeServerUnhealthy> HealthWatch::code_server_health(HttpLiveness http, std::string_view stats_text,
                                                                        uint64_t now) {
  const ManagementPlane* plane = &boundaries_.plane;
  // While the plane is wedged, polls send a list query about every 30 s and drop its result. The
  // time is stored before the query, so a slow query does not stretch the spacing.
  if (plane->wedged() && since(now, last_canary_.load()) >= kCanaryEverySecs) {
    last_canary_.store(now);
    // The list query is bounded by its own limit; the wait here only keeps the poll moving.
    (void)base::wait_blocking_within("wsl-canary", std::chrono::seconds(5),
                                     [query = plane->list_query](std::stop_token stop) { return query(std::move(stop)); });
  }
  // The marker is a second opinion: it turns an inconclusive probe into healthy, but it does not
  // overrule a refused one.
  const bool inside = stats_text.find("CS=1") != std::string_view::npos;
  if (http == HttpLiveness::alive || (http == HttpLiveness::inconclusive && inside)) {
    // A healthy poll ends the episode: three new refusals are needed before acting, and the next
    // outage is logged at once, whatever the 30 s spacing says.
    streak_.store(0);
    logged_.store(false);
    return {};
  }
  if (http == HttpLiveness::inconclusive) {
    // Nothing vouches either way (our stats texts always carry the inside marker): the streak
    // stays as it is.
    CodeServerUnhealthy unhealthy{UnhealthyCode::inconclusive, "probes inconclusive (wsl management plane may be wedged)"};
    add_workspace_state(unhealthy.members);
    // Of the four verdicts, only this one carries migration_nag.
    if (auto pending = health::pending_migration()) {
      health::migration_nag_seen(pending->second, now);
      unhealthy.members["migration_nag"] = health::migration_nag_state(pending->second, now);
    } else {
      health::migration_nag_clear();
      unhealthy.members["migration_nag"] = nullptr;
    }
    return std::unexpected(std::move(unhealthy));
  }
  // fetch_add returns the old value, hence the + 1. Refusals 1 and 2 return debouncing and the
  // third goes on; an inconclusive poll in between neither counts nor resets.
  const uint32_t streak = streak_.fetch_add(1) + 1;
  if (streak < 3) {
    return std::unexpected(CodeServerUnhealthy{UnhealthyCode::debouncing,
                                               "health probe failed; debouncing (3 consecutive required before acting)",
                                               nlohmann::json{{"streak", streak}}});
  }
  // A wedged plane skips the inside check, just as it blocks the restart below. Only IN=1 vouches
  // for code-server; a time-out or an exec error falls through to the unhealthy road. curl's own
  // limit of 2 s lies within the 5 s of inside_exec.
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
      return std::unexpected(CodeServerUnhealthy{
          UnhealthyCode::host_loopback_down,
          "host loopback path down; code-server healthy inside the workspace machine (no restart, it would not help)"});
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
    // Claims the restart so that concurrent polls start one between them. When the exchange fails,
    // `last` takes the stored value and the condition is tested again: another poll's fresh time
    // ends the loop, a spurious failure retries. After an attempt at 1000, a poll at 1200 starts
    // nothing and one at 1300 may. The time counts from the attempt, whether or not it succeeds.
    while (since(now, last) >= kRestartEverySecs || last == 0) {
      if (last_restart_.compare_exchange_weak(last, now)) {
        attempted = true;
        break;
      }
    }
  }
  if (attempted) start_restart_task(boundaries_.start_code_server);
  // restart_attempted says that this poll started a restart, not that it worked.
  CodeServerUnhealthy unhealthy{UnhealthyCode::not_responding, "code-server not responding",
                                nlohmann::json{{"restart_attempted", attempted}}};
  add_workspace_state(unhealthy.members);
  return std::unexpected(std::move(unhealthy));
}

// Only the log flag is cleared; the streak and the restart spacing stay as they are.
void HealthWatch::clear_unhealthy_logged() { logged_.store(false); }

}  // namespace td::workspace
