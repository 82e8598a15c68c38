#pragma once

// Codex's backend in the workspace: the probe that reports what is installed and what runs, the
// decision drawn from its report, the notices, the switch to a newer backend, the swapper that sees
// a busy switch through, the stop of an orphaned backend and the gate watch that reads Codex's log.
// Everything runs as background tasks; the outcome is log lines, toasts, editor reloads and the
// workspace's processes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "base/tasks.h"

namespace td::ai {

// ---- the probe and its decision ----

// One thread of the backend that is not idle: its id and its title (either may be empty).
struct CodexBusyThread {
  std::string id;
  std::string title;
  bool operator==(const CodexBusyThread&) const = default;
};

struct CodexGate {
  enum class Kind { blocked, ready, deferred, orphaned, consistent, unreadable };
  Kind kind = Kind::consistent;
  std::string running;                 // blocked, ready, deferred
  std::string newer;                   // blocked, ready, deferred
  std::vector<CodexBusyThread> busy;   // blocked, deferred
  std::int64_t pid = 0;                // orphaned
};

// The decision drawn from one probe report (any JSON; what is not an object reads as empty).
CodexGate codex_runtime_gate(const nlohmann::json& report);
// One line for the log explaining the gate; versions shortened.
std::string codex_runtime_line(const CodexGate& gate);
// The first two dotted parts: 26.415.1234 gives 26.415; a text without a dot is returned as it is.
std::string short_ver(std::string_view version);
// The key a gate is told under (full versions): "blocked|r|n|id,id", "ready|r|n", "ok", ...
std::string codex_gate_key(const CodexGate& gate);
// The Codex tabs of a census document that never loaded: their "res", in order.
std::vector<std::string> codex_uninstantiated_rows(const nlohmann::json& census);

// The first line of the output that starts with the marker, without a trailing carriage return.
std::optional<std::string_view> codex_marker_line(std::string_view output, std::string_view marker);

// The probe's workspace command, its script base64 encoded inside it.
std::string codex_probe_command(bool interrupt);
// The report in the first output line starting with "TDCXRT "; none when there is no such line or
// it does not hold a JSON object (later lines are not tried).
std::optional<nlohmann::json> codex_probe_report(std::string_view output);
// Runs the probe in the workspace (25 s, 45 s when interrupting); none on a time-out, a failure or
// output without a report, logged.
boost::asio::awaitable<std::optional<nlohmann::json>> codex_runtime_probe(bool interrupt);
boost::asio::awaitable<std::optional<nlohmann::json>> codex_runtime_state();

// ---- notices ----

// A "td-toast" of the group "codex" (when the application is registered), always logged.
void codex_toast(std::string_view kind, std::string_view message, std::string_view detail,
                 std::uint64_t duration_ms);
// Tells a gate state once: records its key and shows a new blocked state.
void codex_gate_notify(const CodexGate& gate);
// The key last told ("" at start, and after a switch or an orphan stop).
std::string codex_gate_told();
void codex_gate_told_clear();

// ---- the switch, the orphan stop, the swapper, the gate watch ----

using CodexOutcome = std::expected<std::string, std::string>;

// The wall clock in Unix ms, 0 before 1970.
std::int64_t codex_wall_ms();

// When the last switch or orphan stop succeeded (Unix ms; 0: never in this process).
std::int64_t codex_swapped_at_ms();
// When the last orphan stop was attempted (Unix ms; 0: never).
std::int64_t codex_orphan_fixed_at();
// Forgets both, for tests.
void codex_runtime_reset_marks();

// What a switch runs: the versions, the newer backend's executable and the workspace command.
struct CodexSwapPlan {
  std::string running;
  std::string newer;
  std::string new_path;
  std::string command;
};
// The plan for a probe report, or the switch's error when the report cannot be switched.
std::expected<CodexSwapPlan, std::string> codex_swap_plan(const nlohmann::json& report);
// Reads the switch command's output: success with nothing more, or the switch's error.
std::expected<void, std::string> codex_swap_read(std::string_view output, std::string_view newer,
                                                 std::string_view new_path);
// Restarts the backend from the newer extension's executable and proves it alive.
boost::asio::awaitable<CodexOutcome> codex_runtime_swap(const nlohmann::json& report);

// Stops an orphaned backend (only a process whose command line holds "app-server", at most one
// attempt per 10 minutes) and reloads the editor.
boost::asio::awaitable<CodexOutcome> codex_runtime_recover_orphan(std::int64_t pid);

// The switch, the orphan stop and when the last of them succeeded, as the functions above run and
// read them; a test scripts the backend's answers here.
struct CodexSwitch {
  std::function<boost::asio::awaitable<CodexOutcome>(nlohmann::json report)> swap;
  std::function<boost::asio::awaitable<CodexOutcome>(std::int64_t pid)> recover_orphan;
  std::function<std::int64_t()> swapped_at;
};
base::Slot<CodexSwitch>& codex_switch();

// Whether a swapper is in its loop.
bool codex_swapper_inflight();
// Starts the swapper as a detached task unless one runs.
void spawn_codex_runtime_swapper();
// The start as spawn_codex_runtime_swapper makes it; a test counts the starts here.
struct CodexSwapperStart {
  std::function<void()> start;
};
base::Slot<CodexSwapperStart>& codex_swapper_start();
// The swapper itself, as spawn_codex_runtime_swapper runs it (the flag already set).
boost::asio::awaitable<void> codex_runtime_swapper();

// The gate watch's workspace script (bash).
std::string codex_gate_command();
// Starts the gate watch: one detached task for the rest of the process (the sweeper starts it
// beside its own tasks, entry/services.cpp wires it).
void spawn_codex_gate_watch();
// The gate watch itself.
boost::asio::awaitable<void> codex_gate_watch();

// ---- their waits and clock ----

// The limits and pauses, and the clock they are measured on (a test moves its own). Workspace
// commands run through run_session_script, notices reach the application through emit_app_event.
struct CodexTiming {
  std::chrono::milliseconds probe_limit = std::chrono::seconds(25);
  std::chrono::milliseconds interrupt_probe_limit = std::chrono::seconds(45);
  std::chrono::milliseconds swap_limit = std::chrono::seconds(100);
  std::chrono::milliseconds orphan_limit = std::chrono::seconds(20);
  std::chrono::milliseconds gate_script_limit = std::chrono::seconds(12);
  std::chrono::milliseconds watch_first_delay = std::chrono::seconds(40);
  std::chrono::milliseconds watch_interval = std::chrono::seconds(60);
  std::chrono::milliseconds swapper_budget = std::chrono::seconds(180);
  std::chrono::milliseconds swapper_pause = std::chrono::seconds(5);
  std::function<std::int64_t()> unix_ms = codex_wall_ms;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep = base::sleep_for;
};
base::Slot<CodexTiming>& codex_timing();

}  // namespace td::ai
