#pragma once

// Brings the main window's page back after its web process ended: ends the dead page's extension
// hosts inside the workspace, reloads the page and tells the user what happened. A page that ends
// again within 30 s is reloaded after a pause instead of at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "shell/app_shell.h"
#include "webview/supervision/memory_pressure.h"
#include "webview/supervision/orphan_sweep.h"

namespace td::shell {
class Window;
}

namespace td::webview {

// Why the main window's web process ended, as WebKit's signal tells it, with the name the log
// shows ("Crashed", "ExceededMemoryLimit", "TerminatedByApi" or the reason's number).
struct PageEnd {
  enum class Cause {
    crashed,                // the web process crashed
    exceeded_memory_limit,  // WebKit ended it for using more memory than its limit
    terminated_by_api,      // the program itself ended it
    other,                  // a reason this build does not know by name
  };
  Cause cause = Cause::other;
  std::string name;
};

// The notice text for a termination and the available-memory fraction.
std::string display_restart_message(const PageEnd& end, std::optional<double> fraction);

struct PageRecoveryOptions {
  std::chrono::milliseconds repeat_delay{30'000};  // the pause before reloading a page that ended again
  std::chrono::milliseconds notice_delay{8'000};   // from the reload to the notice
  unsigned later_sweeps = 24;                      // attempts of the second sweep
};

// The recovery, with the time of the last termination it saw.
class PageRecovery {
 public:
  using Options = PageRecoveryOptions;
  struct Boundaries {
    OrphanSweep& sweep;
    base::Clock& clock;
    const MemoryPressure& memory;
  };
  explicit PageRecovery(Boundaries boundaries, Options options = {})
      : sweep_(boundaries.sweep), clock_(boundaries.clock), memory_(boundaries.memory), options_(options) {}

  // Main thread; returns at once, the work runs as a task. `app` is where the notices go. The
  // task holds the sweep, the clock and the memory measure, which outlive it; not the recovery.
  void on_web_process_terminated(std::shared_ptr<shell::Window> main, const PageEnd& end, shell::AppHandle app);

 private:

  OrphanSweep& sweep_;
  base::Clock& clock_;
  const MemoryPressure& memory_;
  const Options options_;
  std::atomic<std::uint64_t> last_termination_{0};
};

}  // namespace td::webview
