#pragma once

// The set-up cascade: takes a computer from a bare host, or from a half-finished or broken
// set-up, to a verified workspace by running the listed set-up steps one after another through
// the step runner. It alone decides which steps are skipped as done, how often a failing step is
// tried and how long it waits between tries, when the run stops (a halt), how a halt is shown and
// what is recorded when the run ends. One cascade runs at a time; while its steps run it owns the
// editor (the cascade-ownership flag), so that healers and editor reloads elsewhere stand down.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"
#include "setup/cascade/cascade_timing.h"
#include "shell/app_shell.h"

namespace td::setup {

// Why a cascade ran no step, as a value with a code; its answer carries no `error`, its members
// say why.
enum class CascadeRefusalCode {
  already_running,      // another cascade holds the run lock
  halted_before_steps,  // the disk check stopped the run before any step
};
using CascadeRefusal = base::CodedRefusal<CascadeRefusalCode>;

// {"ok": false, "reason": "already_running", "skipped": true} at once when another cascade runs;
// the document of halt_before_steps when the disk check stops the run before any step; else
// {completed, failed, failures, ok, timings, total, total_ms}. A halt is not an error: the
// document then has ok false.
//
// Dropping the run (its task cancelled, the process ending) releases the run lock, lowers the
// cascade-ownership flag and takes the overlay down; the step under way keeps what its live log
// last stored, and the next run runs it again.
// Its pauses, its watchdog's and its sign-in watcher's come with `pacing`.
boost::asio::awaitable<nlohmann::json> run_all_wsl(shell::AppHandle app, bool force, CascadePacing pacing);

// The run above as the trigger watcher and the launch-time resume are handed it: the launch tasks
// hand the real one on the program's pacing; a test records the runs instead.
struct CascadeRun {
  std::function<boost::asio::awaitable<nlohmann::json>(shell::AppHandle app, bool force)> run_all;
};

// Whether a cascade (or other work holding it, below) holds the run lock.
bool cascade_running();

// The run lock held by work that must not overlap a cascade (a cascade asked for meanwhile is
// skipped as already running); released when the hold goes.
class RunLockHold {
 public:
  RunLockHold(RunLockHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RunLockHold(const RunLockHold&) = delete;
  RunLockHold& operator=(const RunLockHold&) = delete;
  RunLockHold& operator=(RunLockHold&&) = delete;
  ~RunLockHold();

 private:
  friend std::optional<RunLockHold> try_hold_run_lock();
  RunLockHold() = default;
  bool held_ = true;
};
// Takes the run lock without waiting; none while a cascade or another holder has it.
std::optional<RunLockHold> try_hold_run_lock();
// What work that finds the run lock taken answers.
inline constexpr std::string_view kLockedBySetup = "locked: setup steps are running";

// Records a halt before any step ran, charged to the step: the step failed with the reason, the
// halt screen, its banner and telemetry. Its answer: {complete 0, fail 1, failures,
// halted_before_steps true, ok false, total}.
// The halt screen's disk check is `image`'s.
boost::asio::awaitable<CascadeRefusal> halt_before_steps(shell::AppHandle app, std::string step_id, std::string reason,
                                                         telemetry::CascadeRecorder recorder,
                                                         workspace::ImageChecks image);

}  // namespace td::setup
