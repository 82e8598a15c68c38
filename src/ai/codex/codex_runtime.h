#pragma once

// Codex's backend in the workspace: the probe that reports what is installed and what runs, the
// decision drawn from its report, the notices, the switch to a newer backend, the swapper that sees
// a busy switch through, the stop of an orphaned backend and the gate watch that reads Codex's log.
// Everything runs as background tasks; the outcome is log lines, toasts, editor reloads and the
// workspace's processes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/mirror/recovery_switches.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/clock.h"
#include "core/ai/app_events.h"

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

// ---- the switch, the orphan stop, the swapper and the gate watch: the runtime's owner ----

using CodexOutcome = std::expected<std::string, std::string>;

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

// The gate watch's workspace script (bash).
std::string codex_gate_command();

// Codex's backend as this process sees it: the probe, the switch, the orphan stop, the swapper
// that sees a busy switch through, and what was told and done last (the gate told, when the last
// switch or orphan stop succeeded or was tried). Made once in entry/; a test makes its own with a
// scripted workspace and a test clock.
class CodexRuntime {
 public:
  // The limits of the backend's commands and the swapper's pacing.
  struct Options {
    std::chrono::milliseconds probe_limit = std::chrono::seconds(25);
    std::chrono::milliseconds interrupt_probe_limit = std::chrono::seconds(45);
    std::chrono::milliseconds swap_limit = std::chrono::seconds(100);
    std::chrono::milliseconds orphan_limit = std::chrono::seconds(20);
    std::chrono::milliseconds swapper_budget = std::chrono::seconds(180);
    std::chrono::milliseconds swapper_pause = std::chrono::seconds(5);
  };
  struct Boundaries {
    base::Clock& clock;
    // Where its commands run; only `run` is used.
    SessionScriptRunner scripts{};
    // Where its notices and editor reloads go.
    std::function<bool(std::string_view event, const nlohmann::json& payload)> emit = emit_app_event;
  };
  explicit CodexRuntime(Boundaries boundaries);
  CodexRuntime(Boundaries boundaries, Options options);
  CodexRuntime(const CodexRuntime&) = delete;
  CodexRuntime& operator=(const CodexRuntime&) = delete;

  // Runs the probe in the workspace (25 s, 45 s when interrupting); none on a time-out, a failure
  // or output without a report, logged.
  boost::asio::awaitable<std::optional<nlohmann::json>> probe(bool interrupt);
  boost::asio::awaitable<std::optional<nlohmann::json>> state() { return probe(false); }

  // Restarts the backend from the newer extension's executable and proves it alive.
  boost::asio::awaitable<CodexOutcome> swap(nlohmann::json report);
  // Stops an orphaned backend (only a process whose command line holds "app-server", at most one
  // attempt per 10 minutes) and reloads the editor.
  boost::asio::awaitable<CodexOutcome> recover_orphan(std::int64_t pid);
  // When the last switch or orphan stop succeeded (Unix ms; 0: never in this process).
  std::int64_t swapped_at_ms() const { return swapped_at_.load(); }
  // When the last orphan stop was attempted (Unix ms; 0: never).
  std::int64_t orphan_fixed_at() const { return orphan_fixed_at_.load(); }

  // A "td-toast" of the group "codex", always logged.
  void toast(std::string_view kind, std::string_view message, std::string_view detail, std::uint64_t duration_ms);
  // Tells a gate state once: records its key and shows a new blocked state.
  void gate_notify(const CodexGate& gate);
  // The key last told ("" at start, and after a switch or an orphan stop).
  std::string gate_told() const;
  void gate_told_clear();

  // Whether a swapper is in its loop.
  bool swapper_inflight() const { return inflight_.load(); }
  // Starts the swapper as a detached task unless one runs.
  void spawn_swapper();
  // The swapper itself, as spawn_swapper runs it.
  boost::asio::awaitable<void> swapper();

 private:
  boost::asio::awaitable<CodexOutcome> give_up_stop();

  Boundaries boundaries_;
  Options options_;
  std::atomic<bool> inflight_{false};
  std::atomic<std::int64_t> swapped_at_{0};
  std::atomic<std::int64_t> orphan_fixed_at_{0};
  mutable std::mutex told_mutex_;
  std::string told_;
};

// What the gate watch and the boot repair ask of the backend; codex_backend gives the runtime's
// own, a test scripts the parts it stands in for.
struct CodexBackend {
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(bool interrupt)> probe;
  std::function<boost::asio::awaitable<CodexOutcome>(nlohmann::json report)> swap;
  std::function<boost::asio::awaitable<CodexOutcome>(std::int64_t pid)> recover_orphan;
  std::function<std::int64_t()> swapped_at;
  std::function<void(const CodexGate& gate)> notify;
  // Does nothing while a swapper runs.
  std::function<void()> start_swapper;
  std::function<void(std::string_view kind, std::string_view message, std::string_view detail,
                     std::uint64_t duration_ms)>
      toast;
};
CodexBackend codex_backend(CodexRuntime& runtime);

// The gate watch: one detached task for the rest of the process that reads Codex's log every
// minute and, when it names a new runtime error, probes the backend and repairs what it finds
// (the sweeper starts it beside its own tasks).
class CodexGateWatcher {
 public:
  struct Options {
    std::chrono::milliseconds script_limit = std::chrono::seconds(12);
    std::chrono::milliseconds first_delay = std::chrono::seconds(40);
    std::chrono::milliseconds interval = std::chrono::seconds(60);
  };
  struct Boundaries {
    base::Clock& clock;
    CodexBackend backend;
    const RecoverySwitches& switches;  // a pass runs only while Codex care is on
    SessionScriptRunner scripts{};
    std::function<bool(std::string_view event, const nlohmann::json& payload)> emit = emit_app_event;
  };
  explicit CodexGateWatcher(Boundaries boundaries);
  CodexGateWatcher(Boundaries boundaries, Options options);
  CodexGateWatcher(const CodexGateWatcher&) = delete;
  CodexGateWatcher& operator=(const CodexGateWatcher&) = delete;

  // The watch itself; it never ends.
  boost::asio::awaitable<void> run();
  void spawn();

 private:
  boost::asio::awaitable<void> pass(std::string& last_gate_line);

  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::ai
