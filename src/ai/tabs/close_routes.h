#pragma once

// POST /ai-threads/close: the request names one tab by its session id (stable) or its position
// with the label or resource the caller saw there; the tab is resolved over a fresh census, then
// closed by the first way that proves it gone. A request that cannot name exactly one tab is
// refused with a reason word and nothing is closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/tabs/tab_close.h"
#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "core/workspace/exec/editor_exec.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// A workspace command of a terminal's close (the extension's terminal list and dispose) through
// the workspace's command route, with its time limit in seconds.
using TerminalCommand = std::function<workspace::ExecResult(const std::string& command, std::uint64_t limit_secs)>;
workspace::ExecResult terminal_command_in_workspace(const std::string& command, std::uint64_t limit_secs);
// The same through `route` (entry hands the program's editor route).
TerminalCommand terminal_commands_on(workspace::EditorRoute route);

// What the close waits for, on which clock, and what it reaches: the census that resolves the
// request, the census refresh after a close and the terminal's workspace commands. The program
// makes one; a test makes its own with stand-ins for them.
class CloseRoutes {
 public:
  struct Options {
    int confirm_checks = 8;                         // after the terminate question was answered
    std::chrono::milliseconds confirm_gap{250};
    std::chrono::milliseconds refresh_delay{800};  // the census refresh after a close
    TabCloseTiming close{};                         // each way of closing the tab
  };
  struct Boundaries {
    base::Clock& clock;
    ThreadCacheStores& cache;  // where the census that resolved a close is left for the next readers
    CensusRun census;
    CensusRefreshSource refresh;
    TerminalCommand terminal_command = terminal_command_in_workspace;
    // The editor's frames the terminal's terminate question is answered in.
    webview::FrameBus frames{};
    // The extension that closes a tab through VS Code's API, and whose port the terminal commands
    // name: entry hands the delivery's client, a test its own.
    ExtensionClient extension{};
  };
  explicit CloseRoutes(Boundaries boundaries) : CloseRoutes(std::move(boundaries), Options{}) {}
  CloseRoutes(Boundaries boundaries, Options options) : boundaries_(std::move(boundaries)), options_(options) {}
  CloseRoutes(const CloseRoutes&) = delete;
  CloseRoutes& operator=(const CloseRoutes&) = delete;

  const Boundaries& boundaries() const { return boundaries_; }
  const Options& options() const { return options_; }

 private:
  Boundaries boundaries_;
  Options options_;
};

// Puts the handler behind the catalogued route; it serves through `routes`, which outlives every
// request.
void install_close_routes(CloseRoutes& routes);

}  // namespace td::ai
