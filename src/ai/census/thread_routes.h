#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/census/census.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/thread_cache.h"
#include "core/workspace/exec/editor_exec.h"
#include "webview/eval/frame_eval.h"

// The control API's AI-thread readers: the cached or fresh census, the tab mirror, the
// settings with a live probe of the agents and hooks, and the long-poll on the thread tree.

namespace td::ai {

// What the readers wait for and reach. The program makes one; a test makes its own with
// stand-ins for the workspace and the census, and a test clock.
class ThreadRoutes {
 public:
  struct Options {
    std::chrono::milliseconds wait{25'000};   // the long-poll's longest wait
    std::chrono::milliseconds probe{20'000};  // each workspace probe of the settings
    std::chrono::seconds cached_census{20};   // GET /ai-threads answers a census this young
    CensusLimits census{};
  };
  struct Boundaries {
    // Runs a settings probe's command in the workspace (workspace::wsl_exec_velk in the program).
    std::function<workspace::ExecResult(const std::string& command)> probe;
    base::Clock& clock;       // the probes' time limit
    base::Clock& poll_clock;  // the long poll's limit (GET /ai-threads/wait)
    base::Guarded<JobTable>& jobs;  // the prompt jobs GET /ai-threads/tabs lists: the delivery's
    // The census GET /ai-threads answers from and stores, whose changes GET /ai-threads/wait
    // waits on: the delivery's.
    ThreadCacheStores& cache;
    CensusRun census;    // the fresh census GET /ai-threads answers when the cached one is too old
    webview::FrameBus frames{};  // the editor's frames GET /ai-threads reads the live tab strip from
  };
  explicit ThreadRoutes(Boundaries boundaries);
  ThreadRoutes(Boundaries boundaries, Options options);
  ThreadRoutes(const ThreadRoutes&) = delete;
  ThreadRoutes& operator=(const ThreadRoutes&) = delete;

  const Options& options() const { return options_; }
  const CensusRun& census() const { return census_; }
  // The clock the ages the routes answer are told by.
  base::Clock& clock() const { return clock_; }
  base::Clock& poll_clock() const { return poll_clock_; }
  base::Guarded<JobTable>& jobs() const { return jobs_; }
  const webview::FrameBus& frames() const { return frames_; }
  ThreadCacheStores& cache() const { return cache_; }
  // One workspace probe, its failure or time-out counted as empty output.
  boost::asio::awaitable<std::string> probe(std::string_view command);

 private:
  std::function<workspace::ExecResult(const std::string& command)> probe_;
  base::Clock& clock_;
  base::Clock& poll_clock_;
  base::Guarded<JobTable>& jobs_;
  ThreadCacheStores& cache_;
  CensusRun census_;
  const webview::FrameBus frames_;
  Options options_;
};

// Puts the handlers behind the catalogued routes; they serve through `routes`, which outlives
// every request.
void install_thread_routes(ThreadRoutes& routes);

}  // namespace td::ai
