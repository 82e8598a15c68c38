#pragma once

#include <string>
#include <vector>

namespace td::shell {

// The running program's file ("/proc/self/exe" resolved; a file replaced on disk since the start
// is taken at its path, so a restart runs the new one). Empty when it cannot be determined.
std::string current_executable();

// Replaces this process with a fresh start of the program with these arguments (argv[0] first;
// empty: the program's path alone). Descriptors are not inherited and the signal mask is
// cleared. Returns only on failure, with the reason.
std::string restart_process(const std::vector<std::string>& args);

}  // namespace td::shell
