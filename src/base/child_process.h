#pragma once

// The one owner of child processes. A child runs a program from an argument vector (never
// through a shell) in a process group of its own, so that ending it ends everything it started.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::base {

// What happens to the child's standard output or standard error.
enum class OutputMode {
  capture,  // read by us (collected and/or streamed line by line)
  discard,  // /dev/null
  inherit,  // shared with this process
  file,     // appended to ChildLaunch::output_file (created 0600 when missing)
};

enum class OutputStream { out, err };

struct ChildLaunch {
  // argv[0] is the program; a name without "/" is looked up on the child's PATH.
  std::vector<std::string> argv{};
  // Added to, or replacing, this process's environment for the child only.
  std::vector<std::pair<std::string, std::string>> env{};
  // Removed from the child's environment.
  std::vector<std::string> env_remove{};
  // Bytes written to the child's standard input, which is then closed; none: /dev/null.
  std::optional<std::string> stdin_data{};
  // Without stdin_data: the child's standard input is this file (opened without following a link
  // at its end), read as it goes rather than held here.
  std::string input_file{};
  OutputMode stdout_mode = OutputMode::capture;
  OutputMode stderr_mode = OutputMode::capture;
  // Standard error goes into the standard output stream (in the order written).
  bool combine_output = false;
  // Where OutputMode::file streams go.
  std::string output_file{};
  // Working directory of the child; empty: this process's.
  std::string cwd{};
  // Between SIGTERM and SIGKILL when the group is ended (time-out, cancel, handle dropped).
  std::chrono::milliseconds kill_grace{2000};
  // Every descriptor above standard error is closed in the child, whether or not it was opened
  // close-on-exec: for a program that outlives this one and must not hold its sockets.
  bool close_other_descriptors = false;
  // How the launch waits between its tries of a program file that is still open for writing
  // somewhere (ETXTBSY); none: a real pause.
  std::function<void(std::chrono::milliseconds)> busy_pause{};
};

struct ChildResult {
  std::optional<int> exit_code;  // set when the process exited by itself
  int term_signal = 0;           // the signal that ended it otherwise
  bool timed_out = false;        // the time limit ran out; the whole group was ended
  bool cancelled = false;        // cancel() ended it; the whole group was ended
  std::string out;               // captured standard output (with standard error when combined)
  std::string err;               // captured standard error
  // Set when the input could not all be written (the child closed its standard input early).
  std::string stdin_error{};

  bool success() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Called with each complete line (without its line break; a final unterminated line too).
using LineHandler = std::function<void(OutputStream, std::string_view)>;

struct WaitOptions {
  std::optional<std::chrono::milliseconds> time_limit;
  LineHandler on_line;
  // Keep the lines in ChildResult::out/err as well as streaming them.
  bool collect = true;
  // Asked to stop (a caller that stopped waiting for the job): ends the group as cancel() does.
  std::stop_token stop{};
};

// A running child. Dropping a handle whose child has not been waited for ends its process group
// (SIGTERM, then SIGKILL after the grace) and reaps it.
class Child {
 public:
  // The error is the system's text for why the program could not be started. A program file
  // still open for writing is tried again for a few seconds first: a file this process has just
  // written and closed stays open in any child another thread forked before the close, until that
  // child's own exec.
  static std::expected<Child, std::string> spawn(const ChildLaunch& launch);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;

  // Feeds standard input, reads the outputs and waits for the child to end, or for the time limit
  // or a cancel(), which end the whole group. Call once. The error is a system failure while
  // waiting (rare); the child's own failures are in the result.
  std::expected<ChildResult, std::string> wait(const WaitOptions& options = {});

  // Waits up to `limit` for the child to end by itself, without ending it: how it ended, or none
  // while it still runs (a zero limit only looks). For children whose outputs are not captured
  // (a desktop program that may outlive the call); call wait() on the same child instead of this,
  // never both.
  std::optional<ChildResult> wait_exit(std::chrono::milliseconds limit);

  // From any thread: makes a running or future wait() end the group and return cancelled.
  void cancel();

  // SIGTERM to the group, SIGKILL after the grace, then reaps the child. Idempotent.
  void end_group();

  // Forgets the child without ending its group, for a program that may start the user's own
  // programs in its group (a URL opener starting the browser): it runs on, and whoever outlives
  // this process reaps it.
  void release();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Spawns, waits with the limit (and the stop token) and returns the result; the error is "could
// not start".
std::expected<ChildResult, std::string> run(const ChildLaunch& launch,
                                            std::optional<std::chrono::milliseconds> time_limit = {},
                                            LineHandler on_line = {}, std::stop_token stop = {});

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

}  // namespace td::base
