/*
 * Runs one helper command in its turn of the command order and turns its end into log lines or one
 * error text. The command is shown first, then a host answer may end the call before a process
 * starts. Otherwise a ticker reports progress while this thread blocks in the wait. The end is
 * judged in a fixed order: limit reached, wait failed, unsuccessful exit, success.
 */
#include "core/workspace/exec/status_probe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/child_process.h"
#include "base/debug_form.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"

namespace td::workspace {
namespace {

using base::trim;

std::string join(const Args& args) { return fmt::format("{}", fmt::join(args, " ")); }

}  // namespace

std::expected<void, std::string> run_wsl_heartbeat(const BootLineSink& line, const Args& args, const base::Clock& clock,
                                                   std::chrono::milliseconds limit,
                                                   std::chrono::milliseconds heartbeat) {
  return run_wsl_heartbeat_on(program_runner(), line, args, clock, limit, heartbeat);
}

std::expected<void, std::string> run_wsl_heartbeat_on(const ManagementRunner& runner, const BootLineSink& line,
                                                      const Args& args, const base::Clock& clock,
                                                      std::chrono::milliseconds limit,
                                                      std::chrono::milliseconds heartbeat) {
  const std::string shown = shown_wsl_cmd(join(args));
  line(fmt::format("  $ {}", shown));
  // An answer from the host ends the call as a success: no turn is taken and the log holds just
  // the command line.
  if (base::host::linux_status_answer(args, kMachineName)) return {};

  const auto turn = wait_command_turn();
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // Read after the turn was granted, so time spent queueing is not in the elapsed seconds.
  const auto started = clock.now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  };
  auto child = base::Child::spawn(launch);
  if (!child) return std::unexpected(fmt::format("spawn `{}`: {}", shown, child.error()));

  // Declared outside the block so that it outlives the ticker, which is gone before the end is
  // reported.
  std::expected<base::ChildResult, std::string> result = std::unexpected(std::string("not waited"));
  {
    // While the helper runs, a line every heartbeat says so.
    base::Ticker beat(heartbeat, [&] {
      line(fmt::format("    … still running `{}`, {}s elapsed, no response yet…", shown, elapsed()));
    });
    base::WaitOptions options;
    options.time_limit = limit;
    result = child->wait(options);
  }
  // A reached limit comes back as a result, not as an error, so it is tested ahead of the exit
  // status.
  const bool limit_reached = result && result->timed_out;

  if (limit_reached) {
    return std::unexpected(fmt::format("`{}` did not respond within {}s ({})", shown,
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                                       os_text("WSL is stuck", "the workspace helper is stuck")));
  }
  if (!result) return std::unexpected(fmt::format("spawn `{}`: {}", shown, result.error()));
  const auto& r = *result;
  if (!r.success()) {
    std::string err = decode_wsl_stdout(r.err);
    std::string detail = "(no detail)";
    std::string_view rest = err;
    // Takes the first non-blank line of standard error as the detail: "\n  no such name\nmore"
    // gives "no such name".
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto t = trim(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!t.empty()) {
        detail = std::string(t);
        break;
      }
    }
    return std::unexpected(fmt::format("`{}` exited {} ({}s): {}", shown, base::debug_form(r.exit_code), elapsed(), detail));
  }
  std::string out = decode_wsl_stdout(r.out);
  std::string_view rest = out;
  int echoed = 0;
  // Blank lines are skipped without counting, so up to 20 lines with text are shown and the rest
  // is left out.
  while (!rest.empty() && echoed < 20) {
    auto nl = rest.find('\n');
    auto t = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (t.empty()) continue;
    line(fmt::format("    | {}", t));
    ++echoed;
  }
  line(fmt::format("  ✓ `{}` ok ({}s)", shown, elapsed()));
  return {};
}

}  // namespace td::workspace
