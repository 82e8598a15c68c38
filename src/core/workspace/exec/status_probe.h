#pragma once

// One management command narrated to a step log: the command, a heartbeat line while it has not
// answered, a clear "stuck" error at the limit, and its output on success. A single visible
// attempt: no retries or recovery. Blocks.

#include <chrono>
#include <expected>
#include <string>

#include "base/clock.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/step_lines.h"

namespace td::workspace {

class ManagementRunner;

// The elapsed seconds its heartbeat lines tell are the clock's.
std::expected<void, std::string> run_wsl_heartbeat(const BootLineSink& line, const Args& args, const base::Clock& clock,
                                                   std::chrono::milliseconds limit,
                                                   std::chrono::milliseconds heartbeat = std::chrono::seconds(5));
// The same with the helper's run on `runner` (the plain form: the program's).
std::expected<void, std::string> run_wsl_heartbeat_on(const ManagementRunner& runner, const BootLineSink& line,
                                                      const Args& args, const base::Clock& clock,
                                                      std::chrono::milliseconds limit,
                                                      std::chrono::milliseconds heartbeat = std::chrono::seconds(5));

}  // namespace td::workspace
