#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "ai/pages/extension_client.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/scripts.h"
#include "base/base64.h"
#include "base/host_shim.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kBackendNote =
    "The first turn runs HEADLESS in the container (claude -p --session-id <sid>); the tab opens on this session when "
    "the answer lands (typically 30-90s). Poll GET /ai-threads/run-prompt/status?job=<sid>, or pass wait:true to block "
    "until bound.";

// The command through the editor route the owner was handed: its output or failure, nothing when
// the route is not usable now.
boost::asio::awaitable<std::optional<workspace::ExecResult>> run_in_workspace(workspace::EditorRoute route,
                                                                              std::string command, std::uint64_t secs) {
  // Named before the co_await: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto run = [route = std::move(route), command = std::move(command), secs] {
    return workspace::route_outcome(route.run(command, secs));
  };
  co_return co_await base::post_blocking("claude headless", std::move(run));
}

boost::asio::awaitable<void> refresh_census(ThreadCacheStores& cache, const base::Clock& clock, CensusRun source) {
  const json census = co_await source.run(CensusContext{}, CensusLimits{});
  if (base::json_true(census, "ok")) ai_threads_cache_put(cache, census, clock);
}

// A plain merge into the session's job: none of the patch's side effects (pins, staged labels).
void merge(base::Guarded<JobTable>& table, const std::string& sid, const json& members) {
  with_job_table(table, [&](JobMap& jobs) {
    const auto it = jobs.find(sid);
    if (it == jobs.end() || !it->second.is_object()) return;
    for (const auto& [key, value] : members.items()) it->second[key] = value;
  });
}

// The output text of a workspace command, or nothing when it failed or found no route.
boost::asio::awaitable<std::optional<std::string>> output_of(const workspace::EditorRoute& route, std::string command,
                                                             std::uint64_t secs) {
  const std::optional<workspace::ExecResult> ran = co_await run_in_workspace(route, std::move(command), secs);
  if (!ran || !*ran) co_return std::nullopt;
  co_return **ran;
}

// The delivery's job table and thread cache are the program's (or a test's that outlives the
// follow-up).
boost::asio::awaitable<void> follow_up(base::Guarded<JobTable>& jobs, ThreadCacheStores& cache, base::Clock& clock,
                                       ExtensionClient extension, std::chrono::milliseconds poll, CensusRun census,
                                       workspace::EditorRoute route, std::string sid, std::uint64_t wait_secs) {
  const auto deadline = clock.now() + std::chrono::seconds(wait_secs);
  std::optional<std::int64_t> status;
  while (!status && clock.now() < deadline) {
    co_await clock.sleep_for(poll);
    const auto done = co_await output_of(route, fmt::format("cat {}/{}.done 2>/dev/null", kHeadlessDir, sid), 10);
    if (done) status = claude_done_status(*done);
  }
  if (!status) {
    merge(jobs, sid, {{"state", "timeout"},
                {"error", fmt::format("backend turn did not finish within {}s", wait_secs)},
                {"finished_ms", clock.unix_ms()}});
    co_await output_of(route, fmt::format("pkill -f 'session-id {}' 2>/dev/null; true", sid), 10);
    co_return;
  }
  const std::string tail =
      (co_await output_of(route, fmt::format("tail -c 400 {0}/{1}.err 2>/dev/null; echo; head -c 400 {0}/{1}.out 2>/dev/null",
                                      kHeadlessDir, sid),
                          10))
          .value_or("");
  const std::string_view trimmed = base::trim_white_space(tail);
  if (*status != 0) {
    merge(jobs, sid, {{"state", "failed"}, {"exit", *status}, {"detail", trimmed}, {"finished_ms", clock.unix_ms()}});
    co_return;
  }
  merge(jobs, sid, {{"state", "opening"}, {"exit", 0}, {"answer_preview", base::utf8_prefix(trimmed, 200)}});
  json body{{"sessionId", sid}};
  const std::expected<json, std::string> opened = co_await extension.post_json("/claude/open-session", std::move(body), 25);
  if (!opened) {
    merge(jobs, sid, {{"state", "open_failed"}, {"bound", false}, {"error", opened.error()}, {"finished_ms", clock.unix_ms()}});
    co_return;
  }
  const json* bound_member = base::json_member(*opened, "bound");
  const bool bound = bound_member && bound_member->is_boolean() && bound_member->get<bool>();
  merge(jobs, sid, {{"state", bound ? "bound" : "open_unconfirmed"},
              {"bound", bound},
              {"open", *opened},
              {"finished_ms", clock.unix_ms()}});
  base::log("[ai-threads] backend thread {} opened (bound={})", sid, bound);
  if (ai_threads_activated()) base::spawn_task("claude headless census", refresh_census(cache, clock, std::move(census)));
}

}  // namespace

std::string claude_headless_command(std::string_view sid, std::string_view prompt) {
  // The folder, the prompt as base64 and the session id are the script's arguments: the prompt
  // itself never stands in the command. The folder starts at $HOME, which the shell expands.
  return fmt::format("set -- \"{}\" {} {}\n{}", kHeadlessDir, base::shell_quote(base::base64_encode(prompt)),
                     base::shell_quote(sid), claude_headless_script_source());
}

std::optional<std::int64_t> claude_done_status(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  const std::string_view unsigned_part = !plus && digits.starts_with('-') ? digits.substr(1) : digits;
  if (unsigned_part.empty() || unsigned_part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t status = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return status;
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_backend_prompt_start(NewThreads& threads,
                                                                                     std::string prompt,
                                                                                     std::uint64_t wait_secs) {
  const std::string sid = ai_new_uuid();
  const std::optional<workspace::ExecResult> launched = co_await run_in_workspace(threads.editor_route(), claude_headless_command(sid, prompt), 20);
  if (!launched) {
    co_return std::unexpected(Refusal{RefusalCode::backend_unavailable, "container exec unavailable (editor not up?)"});
  }
  if (!*launched) {
    co_return std::unexpected(
        Refusal{RefusalCode::backend_launch_failed, fmt::format("backend launch failed: {}", launched->error())});
  }
  if (launched->value().find("started") == std::string::npos) {
    co_return std::unexpected(
        Refusal{RefusalCode::backend_unconfirmed,
                fmt::format("backend launch did not confirm: {}", base::trim_white_space(**launched))});
  }
  ai_claude_session_record(threads.clock(), sid, std::nullopt, std::nullopt, "backend", "run-prompt");
  with_job_table(threads.delivery().jobs(), [&](JobMap& jobs) {
    jobs[sid] = json{{"sid", sid},
                     {"state", "running"},
                     {"started_ms", threads.clock().unix_ms()},
                     {"prompt_chars", base::utf8_length(prompt)}};
  });
  base::spawn_task("claude headless follow-up",
                   follow_up(threads.delivery().jobs(), threads.delivery().thread_cache(), threads.clock(), threads.delivery().extension(), threads.options().claude_headless.poll, threads.census(),
                             threads.editor_route(), sid, wait_secs));
  co_return json{{"ok", true},
                 {"target", "new"},
                 {"mode", "backend"},
                 {"sid", sid},
                 {"job", sid},
                 {"state", "running"},
                 {"_hints", {{"note", kBackendNote}, {"related", {"/ai-threads/run-prompt/status", "/ai-threads/tabs", "/ai-threads"}}}}};
}

}  // namespace td::ai
