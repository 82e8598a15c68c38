#include "ai/mirror/hook_ensure.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "ai/mirror/agent_tools.h"
#include "ai/mirror/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/thread_settings.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::uint64_t kSeedLimitSecs = 45;
constexpr std::uint64_t kHookLimitSecs = 40;
constexpr std::uint64_t kWatchLimitSecs = 20;
constexpr std::string_view kUnreachable = "the workspace is not reachable yet";

// On the editor's exec route alone: nothing when the route is not usable.
boost::asio::awaitable<std::optional<workspace::ExecResult>> run_script(const workspace::EditorRoute& route,
                                                                       std::string name, std::string command,
                                                                       std::uint64_t limit_secs) {
  auto run = [route, command, limit_secs] { return workspace::route_outcome(route.run(command, limit_secs)); };
  co_return co_await base::post_blocking(std::move(name), std::move(run));
}

boost::asio::awaitable<bool> exec_available(const workspace::EditorRoute& route) {
  auto check = [available = route.available] { return available(); };
  co_return co_await base::post_blocking("editor-exec-check", std::move(check));
}

// Nothing changed: "... already set", "kimi-seed: already ..." or an Antigravity line without a change.
bool quiet_line(std::string_view line) {
  if (line.size() > 10 && line.ends_with("already set")) return true;
  if (line.starts_with("kimi-seed: already")) return true;
  return line.starts_with("antigravity-seed:") && line.find("->") == std::string_view::npos;
}

// The keeper's tasks carry their waits, clock and route rather than their owner.
boost::asio::awaitable<void> first_run_seed_task(AgentTools::Options options, base::Clock& clock,
                                                 workspace::EditorRoute route) {
  const AgentTools::Options* timing = &options;
  for (int attempt = 0; attempt < timing->seed_attempts; ++attempt) {
    if (attempt > 0) co_await clock.sleep_for(timing->seed_step);
    if (!co_await exec_available(route)) continue;
    auto answer = co_await run_script(route, "claude-seed", first_run_seed_command("claude"), kSeedLimitSecs);
    if (!answer || !*answer) continue;
    base::log("[ai-threads] {}", last_output_line(**answer));
    co_await ai_first_run_seed(route, "kimi");
    co_await ai_first_run_seed(route, "antigravity");
    co_return;
  }
}

boost::asio::awaitable<void> hook_merge_task(AgentTools::Options options, base::Clock& clock,
                                             workspace::EditorRoute route) {
  const AgentTools::Options* timing = &options;
  bool failure_logged = false;
  for (int attempt = 0; attempt < timing->hook_attempts; ++attempt) {
    co_await clock.sleep_for(timing->hook_step);
    if (!co_await exec_available(route)) continue;
    auto installer = ai_threads_install_command("hook");
    if (!installer) co_return;
    auto answer = co_await run_script(route, "hook-merge", installer->command, kHookLimitSecs);
    if (!answer) continue;
    if (*answer) {
      base::log("[ai-threads] hook ensure: merged (settings.json references td-ai-threads-hook x{})",
                last_output_line(**answer));
      co_return;
    }
    if (!failure_logged) {
      base::log("[ai-threads] hook ensure failed: {} (trying again every 15 s)", answer->error());
      failure_logged = true;
    }
  }
}

boost::asio::awaitable<void> remote_control_watch(AgentTools::Options options, base::Clock& clock,
                                                  workspace::EditorRoute route) {
  const AgentTools::Options* timing = &options;
  std::string last;
  for (;;) {
    auto answer = co_await run_script(route, "rc-watch", remote_control_watch_command(), kWatchLimitSecs);
    if (answer) {
      const std::string outcome =
          *answer ? last_output_line(**answer)
                  : "check failed: " + std::string(base::utf8_prefix(base::trim(answer->error()), 120));
      if (outcome != last) {
        base::log("[ai-threads] remote control at startup: {}", outcome);
        last = outcome;
      }
      if (outcome == "rc-on" || outcome == "rc-set") co_return;
    }
    co_await clock.sleep_for(timing->rc_step);
  }
}

}  // namespace

bool agents_auto_approve() {
  const json settings = ai_threads_settings();
  return settings.is_object() && settings.value("agents_auto_approve", json()) == json(true);
}

std::string first_run_seed_command(std::string_view kind) {
  if (kind == "claude") return python_heredoc_command(claude_seed_script_source());
  if (kind == "kimi") return python_heredoc_command(kimi_seed_script_source());
  std::string script(antigravity_seed_script_source());
  const std::string_view mark = "__AUTO_APPROVE__";
  if (const auto at = script.find(mark); at != std::string::npos) {
    script.replace(at, mark.size(), agents_auto_approve() ? "True" : "False");
  }
  return python_heredoc_command(script);
}

std::string remote_control_watch_command() { return python_heredoc_command(rc_watch_script_source()); }

boost::asio::awaitable<void> ai_first_run_seed(workspace::EditorRoute route, std::string kind) {
  if (kind != "claude" && kind != "kimi" && kind != "antigravity") co_return;
  auto answer = co_await run_script(route, kind + "-seed", first_run_seed_command(kind), kSeedLimitSecs);
  if (!answer) co_return;
  if (!*answer) {
    base::log("[ai-threads] {} first-run seed skipped ({})", kind, base::utf8_prefix(base::trim(answer->error()), 120));
    co_return;
  }
  const std::string line = last_output_line(**answer);
  if (quiet_line(line)) co_return;
  base::log("[ai-threads] {} first-run seed: {}", kind, line);
}

boost::asio::awaitable<std::expected<std::string, std::string>> claude_first_run_seed_now(
    workspace::EditorRoute route) {
  auto answer = co_await run_script(route, "claude-seed", first_run_seed_command("claude"), kSeedLimitSecs);
  if (!answer) co_return std::unexpected(std::string(kUnreachable));
  if (!*answer) co_return std::unexpected(answer->error());
  co_return last_output_line(**answer);
}

void AgentTools::spawn_hook_ensure() {
  base::spawn_task("remote-control-seed-watch", remote_control_watch(options_, clock_, editor_route_));
  base::spawn_task("first-run-seeds", first_run_seed_task(options_, clock_, editor_route_));
  base::spawn_task("hook-ensure", hook_merge_task(options_, clock_, editor_route_));
}

}  // namespace td::ai
