#pragma once

// The application's one way of starting itself again outside this process: a transient unit of
// the user's systemd manager, else a shell in a session of its own. Either way the new instance
// waits until this process has gone, so the old instance's orderly exit always comes first.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lifecycle/scripts.h"
#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::app {

// Run by "/bin/sh -c" with this process's id as $1 and the program as $2; both are data, never
// part of the script.
inline constexpr std::string_view kRelaunchWaitScript =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.3; done; sleep 1; exec \"$2\"";

// The same after an update: the new build may fail at its first start (a library the package
// manager has not finished with, a half-written file), so it gets three tries, each watched for
// 20 s; one that stays up that long has the shell as its parent until it ends.
// Its text is scripts/relaunch_watch.sh: relaunch_watch_script() of "app/lifecycle/scripts.h".

// Handed to the unit, in this order, each only when set, valid text and not empty.
inline constexpr std::string_view kRelaunchSessionVariables[] = {
    "DISPLAY",         "WAYLAND_DISPLAY",     "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP", "XAUTHORITY",
    "LANG",            "TD_VERSION_JSON_URL"};

// What a relaunch reads from this process and the host; current_relaunch_host() is the real one.
struct RelaunchHost {
  // An environment variable's value; none when unset.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The path of the running executable as the system gives it (raw bytes); empty when unknown.
  std::string running_executable;
  std::string installed_program = "/usr/bin/velk-tessaren";
  std::string systemd_run = "/usr/bin/systemd-run";
  // Looked up on PATH when it has no "/".
  std::string setsid = "setsid";
  // Reverse-domain identifier of the application (the desktop entry's).
  std::string app_id;
  pid_t pid = 0;
  // What the shell runs: the plain wait, or the watched starts of an update.
  std::string_view script = kRelaunchWaitScript;
  // The second unit name (followed by the process id) and the line that names the unit taken:
  // a restart's and an update's relaunch are told apart in the user manager and the log.
  std::string fallback_unit = "velk-tessaren-restart-";
  std::string unit_log = "[exit] relaunching through user unit ";
};
RelaunchHost current_relaunch_host();

// The program the new instance runs: APPIMAGE, else the installed program when it exists, else
// the running executable (lossy UTF-8, without its " (deleted)" tails). Empty: nothing to start.
std::string relaunch_executable(const RelaunchHost& host);

// The transient unit names, in the order they are tried.
std::vector<std::string> relaunch_unit_names(std::string_view app_id, pid_t pid,
                                             std::string_view fallback_unit = "velk-tessaren-restart-");

// The session variables that have a value, as name and value.
std::vector<std::pair<std::string, std::string>> relaunch_session_environment(const RelaunchHost& host);

// The arguments after the systemd-run program for one unit name.
std::vector<std::string> relaunch_systemd_run_arguments(
    std::string_view unit, const std::vector<std::pair<std::string, std::string>>& environment,
    pid_t pid, std::string_view executable, std::string_view script = kRelaunchWaitScript);

// True when a relaunch has been arranged (the new instance waits for this process to end),
// false when nothing could be. Does not end this process.
bool linux_relaunch_detached(const RelaunchHost& host);
bool linux_relaunch_detached();

// The relaunch of the restart routes.
class Relaunch {
 public:
  struct Boundaries {
    // Arranges the new instance; whether it could. The program's is linux_relaunch_detached().
    std::function<bool()> relaunch;
    base::Clock& clock;
  };
  explicit Relaunch(Boundaries boundaries) : relaunch_(std::move(boundaries.relaunch)), clock_(boundaries.clock) {}

  // A task: after `delay` logs `log_line`, marks the application as relaunching and relaunches
  // (on the blocking pool, which outlives the exit it asks for); exits the application with 0
  // when a relaunch was arranged, else asks the application shell for its own restart. The
  // relaunch outlives the task.
  void start(shell::AppHandle app, std::string log_line,
             std::chrono::milliseconds delay = std::chrono::milliseconds(600));

 private:
  std::function<bool()> relaunch_;
  base::Clock& clock_;
};

}  // namespace td::app
