#include "webview/supervision/orphan_sweep.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "webview/supervision/scripts.h"

namespace td::webview {

namespace {

constexpr const char* kMachine = "Velk-Workspace";

bool has_machine_line(std::string_view listing) {
  std::size_t start = 0;
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    if (base::trim(listing.substr(start, end - start)) == kMachine) return true;
    start = end + 1;
  }
  return false;
}

std::string exit_text(const base::ChildResult& result) {
  return result.exit_code ? fmt::format("Some({})", *result.exit_code) : std::string("None");
}

}  // namespace

std::string end_orphans_script() { return std::string(end_orphans_script_source()); }

std::uint64_t unix_seconds_now(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::expected<std::string, std::string> sweep_blocking(std::uint64_t cut) {
  base::ChildLaunch list = base::host::wsl_std_command();
  list.argv.insert(list.argv.end(), {"-l", "--running", "-q"});
  auto listed = base::run(list);
  if (!listed) return std::unexpected("helper: " + listed.error());
  // A listing that failed says nothing about the machine: a refusing sudo is a failed sweep, not
  // a stopped workspace.
  if (listed->exit_code != 0) {
    const std::string err = base::utf8_lossy(listed->err);
    return std::unexpected(fmt::format("exit {}: {}", exit_text(*listed), base::utf8_prefix(base::trim(err), 160)));
  }
  if (!has_machine_line(base::utf8_lossy(listed->out))) return std::string("none (workspace not running)");

  // The script goes in on standard input: no file of ours in the machine's shared /tmp that
  // another process there could swap before it runs.
  base::ChildLaunch run = base::host::wsl_std_command();
  run.argv.insert(run.argv.end(), {"-d", kMachine, "-u", "velk", "--", "timeout", "40", "python3", "-",
                                   std::to_string(cut)});
  run.stdin_data = end_orphans_script();
  auto ran = base::run(run);
  if (!ran) return std::unexpected("helper: " + ran.error());
  const std::string out = base::utf8_lossy(ran->out);
  std::string_view kept = base::trim(out);
  if (const auto at = kept.rfind('\n'); at != std::string_view::npos) kept = kept.substr(at + 1);
  if (kept.ends_with('\r')) kept.remove_suffix(1);
  if (!ran->success()) {
    const std::string err = base::utf8_lossy(ran->err);
    return std::unexpected(
        fmt::format("exit {}: {}", exit_text(*ran), base::utf8_prefix(base::trim(err), 160)));
  }
  return std::string(kept);
}

boost::asio::awaitable<std::optional<std::string>> OrphanSweep::end_orphans(std::string reason, std::uint64_t cut,
                                                                              bool last) {
  auto job = [cut] { return sweep_blocking(cut); };
  auto sweep = base::post_blocking("orphan-sweep", std::move(job));
  auto outcome = co_await base::within(clock_, options_.sweep_limit, std::move(sweep));
  if (!outcome) {
    if (last) base::log("[orphans] {}: the sweep did not finish in 60 s", reason);
    co_return std::nullopt;
  }
  if (!*outcome) {
    if (last) base::log("[orphans] {}: sweep failed: {}", reason, outcome->error());
    co_return std::nullopt;
  }
  const std::string& line = **outcome;
  if (!line.starts_with("none")) base::log("[orphans] {}: {}", reason, line);
  co_return line;
}

boost::asio::awaitable<void> OrphanSweep::sweep_until_done(shell::AppHandle app, std::string reason, std::uint64_t cut,
                                                           unsigned attempts) {
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    auto line = co_await end_orphans(reason, cut, attempt == attempts);
    if (line) {
      if (line->starts_with("ended") && app) {
        try {
          app->emit("reload-vscode-iframe",
                    nlohmann::json{{"reason", "ended a previous window's extension host (linux)"}});
        } catch (...) {
        }
      }
      co_return;
    }
    if (attempt < attempts) co_await clock_.sleep_for(options_.attempt_gap);
  }
}

void OrphanSweep::start_launch(const shell::AppHandle& app) {
  base::spawn_task("orphan-sweep", sweep_until_done(app, kLaunchSweepReason, clock_.unix_ms() / 1000, 120));
}

}  // namespace td::webview
