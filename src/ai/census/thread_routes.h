#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ai/census/census.h"
#include "base/slot.h"
#include "workspace/exec/editor_exec.h"

// The control API's AI-thread readers: the cached or fresh census, the tab mirror, the
// settings with a live probe of the agents and hooks, and the long-poll on the thread tree.

namespace td::ai {

struct ThreadRouteTiming {
  std::chrono::milliseconds wait{25'000};         // the long-poll's longest wait
  std::chrono::milliseconds probe{20'000};        // each workspace probe of the settings
  std::chrono::seconds cached_census{20};         // GET /ai-threads answers a census this young
  CensusLimits census{};
};
base::Slot<ThreadRouteTiming>& thread_route_timing();

// How the settings probe runs its commands in the workspace (a test installs its own).
struct ThreadProbes {
  std::function<workspace::ExecResult(const std::string& command)> run = workspace::wsl_exec_velk;
};
base::Slot<ThreadProbes>& thread_probes();

// Puts the handlers behind the catalogued routes.
void install_thread_routes();

}  // namespace td::ai
