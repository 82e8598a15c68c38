#pragma once

// The watchdog of the workspace machine's management plane: when the status query stops
// answering for about three minutes it stops the machine through the root helper (harder when
// that is not enough), starts code-server again, tells the user through toasts and reopens the
// Claude and Codex conversations the outage closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/tasks.h"
#include "core/ai/thread_cache.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "net/http_client.h"
#include "shell/app_shell.h"

namespace td::health {

// The (sid, type) pairs of the Claude and Codex conversations of a census, first of each sid.
std::vector<std::pair<std::string, std::string>> open_threads(const std::optional<nlohmann::json>& census);

// A toast of the recovery group to every window; a failed emit is ignored.
void recovery_toast(const shell::AppHandle& app, const std::string& type, const std::string& message,
                    const std::string& detail, std::uint64_t duration_ms);

class Watchdog {
 public:
  struct Options {
    std::chrono::milliseconds tick = std::chrono::seconds(60);
    std::chrono::seconds recovery_spacing{900};
    std::chrono::milliseconds shutdown_pause = std::chrono::seconds(4);
    std::chrono::milliseconds editor_poll = std::chrono::seconds(10);
    int editor_polls = 24;
    std::chrono::milliseconds editor_settle = std::chrono::seconds(45);
    std::chrono::milliseconds resume_gap = std::chrono::seconds(3);
  };
  // The outside the watchdog reads and acts on.
  struct Boundaries {
    base::Clock& clock;
    // The management plane's status query within the limit (blocking).
    std::function<std::expected<std::string, std::string>(std::uint64_t limit_secs)> probe;
    // One command ("wsl" is the root helper through sudo) within its limit; whether it ended in
    // time (blocking; a command that cannot start counts as ended).
    std::function<bool(const std::vector<std::string>& argv, std::chrono::milliseconds limit)> run;
    std::function<std::expected<void, std::string>()> start_code_server;
    // The thread census when it is no older than the age.
    std::function<std::optional<nlohmann::json>(std::chrono::seconds max_age)> census;
    std::function<std::uint16_t()> control_port;
    std::function<std::expected<net::HttpResponse, std::string>(const net::HttpRequest&)> fetch;
  };
  // The machine's own: the root helper, the workspace's code-server (started on `waits` through
  // `runner`), the thread census kept in `cache`, the control API.
  static Boundaries host_boundaries(base::Clock& clock, const workspace::ServiceWaits& waits,
                                    workspace::ManagementRunner& runner, ai::ThreadCacheStores& cache);

  Watchdog(shell::AppHandle app, Boundaries boundaries) : Watchdog(std::move(app), std::move(boundaries), Options{}) {}
  Watchdog(shell::AppHandle app, Boundaries boundaries, Options options);
  // One tick after its wait: the gate files, the probe, the count and a recovery when it is due.
  boost::asio::awaitable<void> tick();
  // The ticks for ever, each after the tick's wait.
  boost::asio::awaitable<void> run();
  std::uint32_t failures() const { return failures_; }

 private:
  boost::asio::awaitable<void> recover();
  boost::asio::awaitable<bool> unwedge();
  boost::asio::awaitable<bool> probe(std::uint64_t limit_secs);
  boost::asio::awaitable<bool> stop_machine(std::vector<std::string> argv, std::chrono::milliseconds limit);
  boost::asio::awaitable<std::uint32_t> reopen_missing(std::vector<std::pair<std::string, std::string>> threads);

  shell::AppHandle app_;
  // Shared with the blocking jobs it posts.
  std::shared_ptr<const Boundaries> boundaries_;
  Options options_;
  std::uint32_t failures_ = 0;
  std::optional<base::TimePoint> last_recovery_;
};

// Spawns the watchdog with the machine's own boundaries; returns at once.
void start_workspace_watchdog_task(const shell::AppHandle& app, base::Clock& clock,
                                   const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                                   ai::ThreadCacheStores& cache);

}  // namespace td::health
