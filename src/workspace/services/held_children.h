#pragma once

// Long-running programs the application holds inside the workspace when the machine does not run
// systemd: code-server, the relay and the screenshot-log viewer. Each lives in a process-wide slot
// as the host-side helper process ("sudo -n <helper> -d Velk-Workspace ...") whose program runs
// inside the machine. Dropping a handle ends it: SIGTERM to the helper's group first (sudo relays it
// to the program in its own session), SIGKILL after a grace. A slot's mutex is held only to read or
// swap it; a replaced child is ended after the lock is released.

#include <sys/types.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {

class HeldChildSlot {
 public:
  HeldChildSlot() = default;
  HeldChildSlot(const HeldChildSlot&) = delete;
  HeldChildSlot& operator=(const HeldChildSlot&) = delete;

  // Whether a child is held and has not exited (asked without waiting). A child that has exited,
  // or whose state cannot be asked, is dropped and the slot emptied.
  bool running();
  // Puts the child in; a child still there is ended.
  void put(base::Child child);
  // Empties the slot; a child that was there is ended.
  void clear();
  // The held child's pid (the helper process on the host).
  std::optional<pid_t> pid();

 private:
  std::optional<base::Child> take();

  std::mutex mutex_;
  std::optional<base::Child> child_;
};

HeldChildSlot& code_server_child();
HeldChildSlot& relay_child();
HeldChildSlot& snapreel_child();

// Starts "bash -lc 'cd "$HOME" || exit 1; exec <command> > <log> 2>&1'" as the work user inside the
// machine, every stream of the helper process connected to nothing. The error:
// "spawn held <name> failed: <system error>".
std::expected<base::Child, std::string> spawn_held_distro_app(const ManagementRunner& runner, const std::string& name,
                                                              const std::string& command, const std::string& log_path);

// The same start for any argument list after "-d Velk-Workspace" (code-server's own command line).
std::expected<base::Child, std::string> spawn_held(const ManagementRunner& runner, const std::vector<std::string>& args);

// Ends the held relay and viewer; the held code-server stays. kill_held_children
// (image/workspace_import.h), which every caller uses, runs this unless a test replaced it.
void end_held_children();

// Nothing is held to keep the machine running, so nothing stops at exit.
void release_distro_keeper();

}  // namespace td::workspace
