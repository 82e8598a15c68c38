#pragma once

// The runner of management commands: WSL-style argument lists for the root helper, run as
// "sudo -n <helper> <args>". List and status queries are answered in process from machinectl;
// everything else passes the stopped-by-the-user refusal and the gates, takes its turn in the
// command order (command_order.h), runs under a time limit and recovers when the helper's
// management plane (not the command) fails. The plain calls block, waiting for their turn on the
// calling thread: run them on a worker that may block. The _async ones are for coroutines.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/child_process.h"
#include "base/clock.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/environment_stamp.h"
#include "core/workspace/exec/exec_gates.h"

namespace td::workspace {

// A success text (the decoded standard output, not trimmed) or an error text.
using WslResult = std::expected<std::string, std::string>;

inline constexpr std::chrono::seconds kRunWslLimit{60};

// What the runner waits for and the clock it waits on, with its health notes on the helper's
// management plane (a fresh runner is a fresh process's notes). The program makes one in entry/;
// a test makes its own with short windows and a test clock.
class ManagementRunner {
 public:
  struct Options {
    std::array<std::chrono::seconds, 3> retry_waits{std::chrono::seconds(2), std::chrono::seconds(5),
                                                    std::chrono::seconds(15)};
    std::chrono::milliseconds terminate_limit{std::chrono::seconds(20)};
    std::chrono::seconds terminate_pause{4};
    std::chrono::seconds boot_grace{60};
    std::chrono::seconds relaunch_grace{300};
    std::chrono::seconds min_failure_span{30};
    std::chrono::seconds terminate_spacing{300};
    // Between SIGTERM and SIGKILL when a helper run's process group is ended.
    std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  };
  struct Boundaries {
    base::Clock& clock;  // the waits between attempts
    // The editor route a command the management plane failed may take instead.
    std::function<RouteResult(const std::string& command, uint64_t limit_secs)> route = container_exec_r;
    // code-server's answer over HTTP: while it answers, the machine is never stopped to recover.
    std::function<HttpLiveness()> http_liveness = [] { return code_server_http_liveness(kHttpProbeLimit); };
    // Writes the machine's environment again once a stuck helper answers (the number of variables).
    std::function<std::expected<std::uint32_t, std::string>()> refresh_environment = [] {
      return environment_stamp().get()->refresh();
    };
  };
  explicit ManagementRunner(Boundaries boundaries);
  ManagementRunner(Boundaries boundaries, Options options);
  ManagementRunner(const ManagementRunner&) = delete;
  ManagementRunner& operator=(const ManagementRunner&) = delete;

  const Options& options() const { return options_; }
  const Boundaries& boundaries() const { return boundaries_; }
  void pause(std::chrono::seconds wait) const { boundaries_.clock.block_for(wait); }
  base::Clock& clock() const { return boundaries_.clock; }
  // The start of this run of the application as the runner sees it: the time on its clock at the
  // first read, fixed from then on.
  base::TimePoint boot_at() const;
  // Its clock's wall time in Unix seconds (0 before 1970).
  uint64_t unix_secs() const { return boundaries_.clock.unix_ms() / 1000; }

  // The notes, read and changed from any thread.
  struct Notes {
    std::atomic<uint64_t> fail_streak{0};
    std::atomic<uint64_t> fail_since{0};
    std::atomic<uint64_t> timeout_streak{0};
    std::atomic<bool> wedged{false};
    std::atomic<uint64_t> last_terminate{0};
  };
  Notes& notes() const { return notes_; }

  // One management command with a limit for each attempt. `stop` (a caller that stopped waiting)
  // gives up the place in the command order, or ends the helper's run when it has begun.
  WslResult run_timeout(const Args& args, std::chrono::milliseconds limit, std::stop_token stop = {});
  // The same with the failure's code kept: timed_out when the helper ran past the limit or the
  // breaker held the command.
  CodedExecResult run_coded(const Args& args, std::chrono::milliseconds limit, std::stop_token stop = {});
  // run_timeout with 60 s.
  WslResult run(const Args& args);
  // Feeds the input to the command's standard input; no in-process answer, trace, notes or retries.
  WslResult run_with_stdin(const Args& args, std::string input, std::chrono::milliseconds limit);
  // The same from a coroutine: the turn is awaited before the command takes a blocking thread.
  boost::asio::awaitable<WslResult> run_with_stdin_async(Args args, std::string input,
                                                         std::chrono::milliseconds limit);

  // A file written into the workspace by the root helper: `args` (the machine, the user and a shell
  // command that reads the file from its standard input) with `bytes` on that input and its output
  // discarded; its process group is ended at `limit`. Blocking, and without the runner's refusals,
  // turn or recovery. The failures read "spawn workspace helper: <why>", "wait workspace helper:
  // <why>", "workspace write timed out after <n>s (killed; the workspace helper may be stuck)",
  // "workspace write rc=Some(<code>): <its standard error>" (rc=None when a signal ended it) and
  // "write stdin: <why>" (it ended well without taking all of the bytes).
  std::expected<void, std::string> write_through_helper(const Args& args, std::string bytes,
                                                        std::chrono::milliseconds limit) const;
  // The same from a coroutine, in the command order and behind the refusals of run_with_stdin:
  // a write does not start a workspace the person stopped.
  boost::asio::awaitable<std::expected<void, std::string>> write_through_helper_async(
      Args args, std::string bytes, std::chrono::milliseconds limit);

  // "sudo -n <helper>" as a child command with this runner's kill grace; callers append their
  // arguments. Used directly it runs without the runner's gates, turn and recovery.
  base::ChildLaunch command() const;

  // Stops the workspace machine in its turn of the command order, without a limit. Success whenever
  // the helper ran; the system's text when it could not start.
  std::expected<void, std::string> terminate_machine() const;

  // The failure notes: a small health model of the helper's management plane.
  void note_ok();
  void note_failure();
  void note_timeout(std::string_view description);
  uint64_t failure_span_secs() const;
  bool wedged() const { return notes_.wedged.load(); }
  uint64_t fail_streak() const { return notes_.fail_streak.load(); }
  // The notes of a fresh process.
  void forget_notes();

  // The launch-time and post-update windows in which recovery only observes.
  std::optional<std::string> boot_grace_reason() const;
  // Whether the runner may stop the machine now to recover (stamps the stop time when it may).
  bool terminate_policy_allows();

 private:
  uint64_t secs_since_boot() const;
  bool injection_applies() const;
  CodedExecResult recover(const Args& args, std::chrono::milliseconds limit, const std::string& message,
                          bool workspace, std::stop_token stop);
  std::optional<std::string> stdin_refusal(const Args& args) const;

  Boundaries boundaries_;
  Options options_;
  mutable std::once_flag boot_once_;
  mutable base::TimePoint boot_at_{};
  mutable Notes notes_;
};

// The program's one runner: made by this module on first use with the production boundaries
// (the system clock, the editor route, code-server's HTTP answer within the services' probe limit,
// the environment's rewrite) and waits, never replaced and never freed. Entry hands it to every
// owner it makes, and the program-wide exec functions run on it; a test builds its own runner and
// hands that to what it tests.
ManagementRunner& program_runner();

// The management plane as the code-server health watch reads and nudges it.
struct ManagementPlane {
  std::function<bool()> wedged;
  std::function<bool()> user_stopped = workspace::user_stopped;
  // The cheap list query that lets a wedged plane clear itself (4 s).
  std::function<WslResult(std::stop_token stop)> list_query;
};
// The plane of `runner`: its latch, and the list query through it.
ManagementPlane management_plane(ManagementRunner& runner);

// Exit code of an injected failure.
inline constexpr int injected_failure_status() { return 1; }

}  // namespace td::workspace
