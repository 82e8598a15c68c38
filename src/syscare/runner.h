#pragma once

// The one way system care starts a host program: by its absolute path with a fixed argument
// list, never through a shell, standard input from /dev/null, within a time limit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace td::syscare {

struct CommandResult {
  int code = 0;        // the exit status; -1 when a signal ended the program
  std::string output;  // standard output followed by standard error, invalid UTF-8 replaced
};

// Nothing when the program could not start, its output could not be read or the limit passed
// (the program's group is then ended).
boost::asio::awaitable<std::optional<CommandResult>> run(std::string program, std::vector<std::string> args,
                                                         std::uint64_t timeout_secs);

// The runner of the restart-needed check, reboot and log-out: the limit is 90 seconds.
boost::asio::awaitable<std::optional<CommandResult>> run_restart_tool(std::string program,
                                                                      std::vector<std::string> args);

// Whether something exists at the path (links followed).
bool have(const std::string& path);

}  // namespace td::syscare
