#pragma once

#include <string_view>

namespace td::workspace {

// While the workspace boots, appends "<number, at least 3 digits> <command, secrets masked>" to
// "boot-exec-trace.txt" in the configuration directory; otherwise does nothing. File errors are
// ignored: the trace is for people reading it after a slow boot.
void trace_boot_exec(std::string_view command);

}  // namespace td::workspace
