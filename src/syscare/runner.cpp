/*
 * Makes blocking program runs awaitable: run() builds the argument list, hands the job to
 * base::post_blocking and resumes with its result, and run_restart_tool() goes through it with a
 * fixed limit.
 */
#include "syscare/runner.h"

#include <sys/stat.h>

#include <chrono>

#include "base/child_process.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace td::syscare {

boost::asio::awaitable<std::optional<CommandResult>> run(std::string program, std::vector<std::string> args,
                                                         std::uint64_t timeout_secs) {
  base::ChildLaunch launch;
  launch.argv.reserve(args.size() + 1);
  launch.argv.push_back(std::move(program));
  for (auto& arg : args) launch.argv.push_back(std::move(arg));
  // The job owns the launch data and a copy of the limit, so it holds no reference into this
  // coroutine.
  auto job = [launch = std::move(launch), timeout_secs]() -> std::optional<CommandResult> {
    auto result = base::run(launch, std::chrono::seconds(timeout_secs));
    // Timeout and cancellation give no result, so callers never mistake them for an exit status.
    if (!result || result->timed_out || result->cancelled) return std::nullopt;
    return CommandResult{result->exit_code.value_or(-1), base::utf8_lossy(result->out) + base::utf8_lossy(result->err)};
  };
  co_return co_await base::post_blocking("system-care-command", std::move(job));
}

boost::asio::awaitable<std::optional<CommandResult>> run_restart_tool(std::string program,
                                                                      std::vector<std::string> args) {
  co_return co_await run(std::move(program), std::move(args), 90);
}

bool have(const std::string& path) {
  struct stat info {};
  // An empty path counts as absent.
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace td::syscare
