#include "workspace/services/held_children.h"

#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {
namespace {

// Time for the program inside the machine to end on the relayed SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kEndGrace{5000};

bool exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child for its handle to reap; ECHILD means it cannot be asked.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  return true;
}

}  // namespace

std::optional<base::Child> HeldChildSlot::take() {
  std::lock_guard lk(mutex_);
  std::optional<base::Child> out = std::move(child_);
  child_.reset();
  return out;
}

bool HeldChildSlot::running() {
  std::optional<base::Child> gone;
  {
    std::lock_guard lk(mutex_);
    if (!child_) return false;
    if (!exited(child_->pid())) return true;
    gone = std::move(child_);
    child_.reset();
  }
  return false;
}

void HeldChildSlot::put(base::Child child) {
  std::optional<base::Child> old;
  {
    std::lock_guard lk(mutex_);
    old = std::move(child_);
    child_ = std::move(child);
  }
}

void HeldChildSlot::clear() { (void)take(); }

std::optional<pid_t> HeldChildSlot::pid() {
  std::lock_guard lk(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

HeldChildSlot& code_server_child() {
  // The program has one workspace machine, so one code-server child held.
  static HeldChildSlot slot;
  return slot;
}

HeldChildSlot& relay_child() {
  // The program has one workspace machine, so one relay child held.
  static HeldChildSlot slot;
  return slot;
}

HeldChildSlot& snapreel_child() {
  // The program has one workspace machine, so one snapreel child held.
  static HeldChildSlot slot;
  return slot;
}

std::expected<base::Child, std::string> spawn_held(const ManagementRunner& runner, const std::vector<std::string>& args) {
  base::ChildLaunch launch = runner.command();
  launch.argv.insert(launch.argv.end(), {"-d", std::string(kMachineName)});
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdin_data.reset();
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  launch.kill_grace = kEndGrace;
  return base::Child::spawn(launch);
}

std::expected<base::Child, std::string> spawn_held_distro_app(const ManagementRunner& runner, const std::string& name,
                                                              const std::string& command, const std::string& log_path) {
  auto child = spawn_held(runner, {"-u", "velk", "--", "bash", "-lc",
                           fmt::format("cd \"$HOME\" || exit 1; exec {} > {} 2>&1", command, log_path)});
  if (!child) return std::unexpected(fmt::format("spawn held {} failed: {}", name, child.error()));
  return std::move(*child);
}

void end_held_children() {
  relay_child().clear();
  snapreel_child().clear();
}

void release_distro_keeper() {}

}  // namespace td::workspace
