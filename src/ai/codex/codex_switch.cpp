/*
 * Carries out the two actions that change the backend: switching it to the newer version and
 * stopping an orphan. swap builds a command from the probe report with codex_swap_plan, runs it
 * and accepts it only if codex_swap_read finds proof in the output. recover_orphan limits how
 * often it acts, stops the process and asks for an editor reload. On success both stamp
 * swapped_at_ and clear the told gate, so a later problem is announced again.
 */
#include <fmt/format.h>

#include "ai/codex/codex_runtime.h"
#include "ai/codex/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/host_shim.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::string_view kStatusMark = "TDSWAP-STATUS";
// Used with <=, so an attempt 599,999 ms after the last is refused and one after 600,000 ms is
// allowed.
constexpr std::int64_t kOrphanGuardMs = 599'999;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so replacing 1.2 with 1.2.3 does not match its
  // own result. from must not be empty, or the loop would not end; codex_swap_plan checks that
  // first.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::expected<CodexSwapPlan, std::string> codex_swap_plan(const json& report) {
  CodexSwapPlan plan;
  plan.running = base::json_text_or(report, "running", "");
  const auto newer = base::json_text(report, "newer_installed");
  if (!newer) return std::unexpected(std::string("no newer extension installed"));
  plan.newer = *newer;
  const std::string binary = base::json_text_or(report, "binary", "");
  if (plan.running.empty() || binary.empty() || binary.find(plan.running) == std::string::npos) {
    return std::unexpected(std::string("server.json has no usable binary path"));
  }
  // The new path is the old one with each occurrence of the version exchanged: /x/codex-1.2.3/bin
  // with 1.3.0 becomes /x/codex-1.3.0/bin. The check above ensures there is something to exchange;
  // otherwise the old binary would be started again.
  plan.new_path = replace_all(binary, plan.running, plan.newer);

  std::vector<std::string> args;
  if (const json* listed = base::json_member(report, "args"); listed && listed->is_array()) {
    for (const json& arg : *listed) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
  }
  if (std::find(args.begin(), args.end(), "app-server") == args.end()) {
    return std::unexpected(std::string("backend args carry no app-server verb"));
  }
  std::string quoted;
  // Each argument is quoted by itself, so the shell splits the joined text back into the same
  // list. After "set --" the script finds the new path in $1 and these from $2 on.
  for (const auto& arg : args) quoted += (quoted.empty() ? "" : " ") + base::shell_quote(arg);

  // Anything in the workspace can write server.json: the native binary and the backend's arguments
  // reach the script only as its quoted arguments, never as part of its text.
  plan.command = fmt::format("set -- {} {}\n{}", base::shell_quote(plan.new_path), quoted, codex_swap_script_source());
  return plan;
}

std::expected<void, std::string> codex_swap_read(std::string_view output, std::string_view newer,
                                                 std::string_view new_path) {
  if (output.find("TDSWAP no-binary") != std::string_view::npos) {
    return std::unexpected(fmt::format("newer native binary missing at {}", new_path));
  }
  std::string_view before = output;
  std::string status;
  if (const auto mark = output.find(kStatusMark); mark != std::string_view::npos) {
    before = output.substr(0, mark);
    std::string_view after = output.substr(mark + kStatusMark.size());
    // Without a closing mark find gives npos, and the rest of the output is taken as the status.
    after = after.substr(0, after.find(kStatusMark));
    status = std::string(base::trim(after));
  }
  // This is a text match, not JSON parsing: the blank after the colon in "alive": true must be
  // there. With no status mark the status is empty and the switch counts as failed.
  if (status.find(newer) != std::string::npos && status.find("\"alive\": true") != std::string::npos) return {};
  return std::unexpected(fmt::format("launcher did not switch the backend: {} | status: {}",
                                     base::utf8_prefix(last_output_line(before), 160), base::utf8_prefix(status, 160)));
}

boost::asio::awaitable<CodexOutcome> CodexRuntime::swap(json report) {
  auto plan = codex_swap_plan(report);
  if (!plan) co_return std::unexpected(plan.error());
  const auto limit = options_.swap_limit;
  const auto ran = co_await run_session_script(boundaries_.scripts, "codex backend switch", plan->command, limit);
  if (!ran) {
    co_return std::unexpected(
        fmt::format("swap timed out ({}s)", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!*ran) co_return std::unexpected(fmt::format("swap exec failed: {}", base::utf8_prefix(ran->error(), 140)));
  // The command running to its end is not enough; nothing is stamped or cleared until the status
  // proves the new version alive.
  if (auto read = codex_swap_read(**ran, plan->newer, plan->new_path); !read) co_return std::unexpected(read.error());

  swapped_at_.store(static_cast<std::int64_t>(boundaries_.clock.unix_ms()));
  gate_told_clear();
  const std::string from = short_ver(plan->running);
  const std::string to = short_ver(plan->newer);
  base::log("[codex-runtime] swapped backend {} -> {}", from, to);
  co_return fmt::format("Codex backend switched {} -> {}", from, to);
}

boost::asio::awaitable<CodexOutcome> CodexRuntime::recover_orphan(std::int64_t pid) {
  const auto now = static_cast<std::int64_t>(boundaries_.clock.unix_ms());
  const std::int64_t last = orphan_fixed_at_.load();
  // A clock set back gives a negative difference, which max turns into 0, so the attempt is
  // refused as too recent. A last of 0 means none was made yet.
  if (last != 0 && std::max<std::int64_t>(now - last, 0) <= kOrphanGuardMs) {
    co_return std::unexpected(std::string("replaced one less than ten minutes ago; leaving it"));
  }
  // Stored before the outcome is known, so failed and timed-out attempts also count towards the
  // limit.
  orphan_fixed_at_.store(now);
  // No process is signalled for an id that cannot name one (the script would find no command line
  // either; this keeps "kill" away from 0 and negative ids).
  if (pid <= 0) co_return std::unexpected(fmt::format("pid {} is no longer a Codex app-server; nothing stopped", pid));

  std::string command = fmt::format("p={}; {}", pid, codex_orphan_stop_script_source());
  const auto ran = co_await run_session_script(boundaries_.scripts, "codex orphan stop", std::move(command), options_.orphan_limit);
  if (!ran) co_return std::unexpected(std::string("stop timed out"));
  if (!*ran) co_return std::unexpected(fmt::format("stop failed: {}", base::utf8_prefix(ran->error(), 120)));
  // Without this marker nothing is known to have stopped, so the editor is not reloaded and no
  // success is stamped.
  if ((*ran)->find("TDORPHAN-STOPPED") == std::string::npos) {
    co_return std::unexpected(fmt::format("pid {} is no longer a Codex app-server; nothing stopped", pid));
  }

  base::log("[codex-runtime] stopped orphaned backend pid {} (its socket was gone); reloading the editor so Codex "
            "starts a new one",
            pid);
  (void)boundaries_.emit("reload-vscode-iframe", json::object());
  // This is the time read on entry, so it marks the start of the attempt, not the moment the
  // process ended.
  swapped_at_.store(now);
  gate_told_clear();
  co_return std::string(
      "Codex's backend could not be reached (its connection in /tmp was removed), so Tessaren stopped it and reloaded "
      "the editor so Codex starts a new one");
}

}  // namespace td::ai
