#pragma once

// POST /ai-threads/close: the request names one tab by its session id (stable) or its position
// with the label or resource the caller saw there; the tab is resolved over a fresh census, then
// closed by the first way that proves it gone. A request that cannot name exactly one tab is
// refused with a reason word and nothing is closed.

#include <cstdint>
#include <functional>
#include <string>

#include "base/slot.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

// How a terminal's close runs its workspace commands (the extension's terminal list and
// dispose), each with its time limit in seconds; a test puts a stand-in here.
struct TerminalCloseExec {
  std::function<workspace::ExecResult(const std::string& command, std::uint64_t limit_secs)> run;
};
base::Slot<TerminalCloseExec>& terminal_close_exec();

// Puts the handler behind the catalogued route.
void install_close_routes();

}  // namespace td::ai
