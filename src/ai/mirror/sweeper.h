#pragma once

// The background census sweeper and the tasks it starts beside it.
//
// A full census is expensive (the tab strip, every chat web view, the agents' session files). The
// DOM events keep the cached thread tree current most of the time, but events get lost, so the
// sweep is the safety net: every few seconds it reads only the tab strip (the census's own tab
// script in the workbench frame) and runs the full census when the strip changed, when the cached
// tree disagrees with it, or when the last census is more than 120 s old.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// Starts the sweeper's tasks, detached; returns at once. Called once, after the control API started.
void spawn_ai_threads_sweeper();

// The six starts, in the order they are made. The Codex repairs and the extension check belong to
// subsystems not in this build: until theirs are installed they start nothing.
struct SweeperStarters {
  std::function<void()> codex_boot_repair = [] {};
  std::function<void()> codex_gate_watch = [] {};
  std::function<void()> extension_check = [] {};
  std::function<void()> wiki_issues_monitor;   // WikiIssueMonitor::spawn
  std::function<void()> reconnect_watcher;     // the program's ReconnectWatch as a task of its own
  std::function<void()> census_sweep;          // the program's CensusSweep as a task of its own
};
base::Slot<SweeperStarters>& sweeper_starters();

// The tab-census script's answer from the first frame of `frames` that answered with "ok":true,
// else "". The scan's end is stamped on `clock`. Both must outlive the probe.
boost::asio::awaitable<std::string> ai_threads_sweep_probe(const base::Clock& clock, const webview::FrameBus& frames);

// The wait between sweeps from the settings' `sweep_interval_secs`: a whole number n >= 0 gives
// n seconds held within 3..300; anything else (missing, negative, fractional, text) 12 s.
std::chrono::seconds sweep_interval(const nlohmann::json& settings);

// The sweep and the clock its waits and the census's age are measured on. The program makes one;
// a test makes its own on a clock it moves and a census that scripts its answers. The probe reads
// the page over the frame bus it is handed.
class CensusSweep {
 public:
  struct Options {
    std::chrono::milliseconds activation_poll = std::chrono::seconds(3);
    std::chrono::milliseconds first_delay = std::chrono::seconds(45);
  };
  struct Boundaries {
    base::Clock& clock;
    // The thread cache the sweep compares the tab strip with and stores its censuses in, with the
    // strip's last signature: entry hands the program's one, a test its own.
    ThreadCacheStores& cache;
    webview::FrameBus frames;  // the editor's frames the probe reads the tab strip in
    CensusRun census;  // entry hands the program's census, a test its own
  };
  explicit CensusSweep(Boundaries boundaries);
  CensusSweep(Boundaries boundaries, Options options);
  CensusSweep(const CensusSweep&) = delete;
  CensusSweep& operator=(const CensusSweep&) = delete;

  // Waits for activation and the first delay, then sweeps for ever.
  boost::asio::awaitable<void> run();
  // The sweep as a task of its own; returns at once.
  void spawn();

 private:
  base::Clock& clock_;
  ThreadCacheStores& cache_;
  const webview::FrameBus frames_;
  CensusRun census_;
  Options options_;
};

}  // namespace td::ai
