#include "core/workspace/exec/runtime_exec.h"

#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/vscode_commands.h"
#include "core/workspace/exec/boot_trace.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"

namespace td::workspace {

namespace {

using base::trim;

std::chrono::milliseconds secs(uint64_t s) {
  constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2000);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(s, cap)) * 1000);
}

Args in_machine(Args args) {
  args.insert(args.begin(), {"-d", std::string(kMachineName)});
  return args;
}

// The long helpers' own helper run: its turn in the command order only, no gates, nothing told to
// the breaker.
ExecResult long_helper_run(const ManagementRunner& runner, std::string_view user, const std::string& command,
                           uint64_t limit_secs) {
  const auto turn = wait_command_turn();
  auto launch = runner.command();
  auto args = in_machine({"-u", std::string(user), "--", "bash", "-lc", command});
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto r = base::run(launch, secs(limit_secs));
  if (!r) return std::unexpected(fmt::format("tessaren-workspace spawn: {}", r.error()));
  if (r->timed_out) return std::unexpected(fmt::format("workspace command timed out after {}s", limit_secs));
  if (r->exit_code == 0) return decode_wsl(r->out);
  return std::unexpected(fmt::format("exit {}: {}", r->exit_code ? *r->exit_code : -1, trim(decode_wsl(r->err))));
}

}  // namespace

namespace {

std::optional<CodedExecResult> coded_editor_route(const Args& args, uint64_t limit_secs) {
  if (!editor_exec_ever_ok()) return std::nullopt;
  auto line = editor_route_line(args);
  if (!line) return std::nullopt;
  RouteResult r = container_exec_r(*line, limit_secs);
  if (r.kind == RouteResult::Kind::output) return CodedExecResult(std::string(trim(r.text)));
  if (r.kind == RouteResult::Kind::failure) return CodedExecResult(std::unexpected(ExecFailure{r.code, std::move(r.text)}));
  return std::nullopt;
}

CodedExecResult coded_exec_in_distro(ManagementRunner& runner, const Args& args, std::stop_token stop) {
  if (auto routed = coded_editor_route(args, 60)) return *routed;
  return runner.run_coded(in_machine(args), kRunWslLimit, std::move(stop));
}

}  // namespace

std::optional<ExecResult> linux_editor_route(const Args& args, uint64_t limit_secs) {
  if (auto routed = coded_editor_route(args, limit_secs)) return plain(std::move(*routed));
  return std::nullopt;
}

const MachineExec& program_machine() {
  static const MachineExec machine;
  return machine;
}

MachineExec machine_exec_on(ManagementRunner& runner) {
  return {.exec_in_distro = [&runner](const Args& args, std::stop_token stop) {
            return exec_in_distro_on(runner, args, std::move(stop));
          },
          .dexec_root = [&runner](const std::string& command) { return dexec_root_on(runner, command); },
          .dexec = [&runner](const std::string& command) { return dexec_on(runner, command); },
          .dexec_long = [&runner](const std::string& command,
                                  uint64_t limit_secs) { return dexec_long_on(runner, command, limit_secs); },
          .dexec_stream = [&runner](const std::string& command, uint64_t limit_secs,
                                    const LineSink& on_line) { return dexec_stream_on(runner, command, limit_secs, on_line); },
          .with_stdin = [&runner](const Args& args, std::string input,
                                  std::chrono::milliseconds limit) { return runner.run_with_stdin(args, std::move(input), limit); },
          .velk_direct = [&runner](const std::string& command) { return wsl_exec_velk_direct_on(runner, command); },
          .work_user_exec = [&runner](const std::string& command, std::stop_token stop) {
            return wsl_exec_velk_stoppable_on(runner, command, std::move(stop));
          }};
}

ExecResult exec_in_distro_on(ManagementRunner& runner, const Args& args, std::stop_token stop) {
  return plain(coded_exec_in_distro(runner, args, std::move(stop)));
}

ExecResult exec_in_distro(const Args& args, std::stop_token stop) {
  return exec_in_distro_on(program_runner(), args, std::move(stop));
}

CodedExecResult dexec_coded_on(ManagementRunner& runner, const std::string& command) {
  if (auto routed = container_exec_coded(command, 60)) return *routed;
  return coded_exec_in_distro(runner, {"-u", "velk", "--", "setsid", "bash", "-lc", command}, {});
}

CodedExecResult dexec_coded(const std::string& command) { return dexec_coded_on(program_runner(), command); }

ExecResult dexec_on(ManagementRunner& runner, const std::string& command) {
  return plain(dexec_coded_on(runner, command));
}

ExecResult dexec(const std::string& command) { return dexec_on(program_runner(), command); }

ExecResult dexec_root_on(ManagementRunner& runner, const std::string& command) {
  return exec_in_distro_on(runner, {"-u", "root", "--", "bash", "-lc", command});
}

ExecResult dexec_root(const std::string& command) { return dexec_root_on(program_runner(), command); }

ExecResult dexec_long_on(ManagementRunner& runner, const std::string& command, uint64_t limit_secs) {
  trace_boot_exec(fmt::format("[dexec_long] {}", base::utf8_prefix(command, 60)));
  if (auto routed = container_exec(command, limit_secs)) return *routed;
  return long_helper_run(runner, "velk", command, limit_secs);
}

ExecResult dexec_long(const std::string& command, uint64_t limit_secs) {
  return dexec_long_on(program_runner(), command, limit_secs);
}

ExecResult dexec_root_long_on(ManagementRunner& runner, const std::string& command, uint64_t limit_secs) {
  if (auto routed = linux_editor_route({"-u", "root", "--", "bash", "-lc", command}, limit_secs)) return *routed;
  trace_boot_exec(fmt::format("[dexec_root_long] {}", base::utf8_prefix(command, 60)));
  return long_helper_run(runner, "root", command, limit_secs);
}

ExecResult dexec_root_long(const std::string& command, uint64_t limit_secs) {
  return dexec_root_long_on(program_runner(), command, limit_secs);
}

std::string expansion_proof(std::string_view script, std::string_view interpreter) {
  return "echo " + base::base64_encode(script) + " | base64 -d | " + std::string(interpreter);
}

LaunchQuietWindow::LaunchQuietWindow(Boundaries boundaries) : LaunchQuietWindow(std::move(boundaries), Options{}) {}

LaunchQuietWindow::LaunchQuietWindow(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

bool LaunchQuietWindow::wait() {
  base::Clock& clock = boundaries_.clock;
  bool up;
  {
    // Concurrent first callers share one fill: the cell's lock is held while it is filled.
    std::lock_guard lk(answered_.mutex);
    if (!answered_.value) {
      const auto start = clock.now();
      bool yes = false;
      for (int attempt = 0; attempt < options_.attempts && !yes; ++attempt) {
        if (attempt > 0) clock.block_for(options_.spacing);
        yes = boundaries_.http_liveness() == HttpLiveness::alive;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
      if (yes) {
        base::log("[machine-startup] code-server answered over HTTP in {} ms: the workspace is up; no workspace helper "
                  "calls at launch, launch tasks run 90 s after boot",
                  ms);
      } else {
        base::log("[machine-startup] code-server did not answer over HTTP within {} ms: the launch tasks run now, "
                  "failures are observe-only for the boot window",
                  ms);
      }
      answered_.value = yes;
    }
    up = *answered_.value;
  }
  if (!up) return false;
  auto since = clock.now() - boundaries_.booted();
  if (since < options_.window) clock.block_for(options_.window - since);
  return true;
}

}  // namespace td::workspace
