#include "ai/census/thread_routes.h"

#include <fmt/format.h>

#include "core/ai/activation.h"
#include "ai/census/route_readers.h"
#include "ai/census/scripts.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "ai/pages/census_script.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

// The probes of the settings are scripts/cli_versions.sh and scripts/hook_probe.sh.

json parked_answer() {
  return {{"ok", true},
          {"activated", false},
          {"groups", json::array()},
          {"_hints",
           {{"note",
             "AI Threads is parked: the panel has not been opened this session. Open it from Add Panel (+), or POST "
             "/ai-threads/activate. Parked means zero background work; this read did not scan the editor."},
            {"related", {"/ai-threads/activate"}}}}};
}

json walk_value() {
  auto walk = ai_threads_walk();
  return walk ? json(*walk) : json(nullptr);
}

void add_scan_state(const base::Clock& clock, json& answer, const json& walk) {
  if (!answer.is_object()) return;
  answer["walk_current"] = walk;
  answer["scanning"] = ai_threads_scanning_now(clock);
}

boost::asio::awaitable<std::optional<webview::VscodeMatch>> live_tab_strip(const webview::FrameBus& frames) {
  webview::AcceptTest accept = [](const std::string& v) { return v.find("\"ok\":true") != std::string::npos; };
  co_return co_await webview::find_in_vscode_contexts(frames, webview::GateContext{}, std::string(census_tabs_script()),
                                                      accept);
}

// The routes that need their owner are bound to the one made in entry/.
boost::asio::awaitable<DispatchResult> get_threads(ThreadRoutes& routes, RouteCall& call) {
  if (!ai_threads_activated()) co_return ok_json(parked_answer());
  const bool fresh = call.query_has("fresh=1");
  const json walk = walk_value();
  const ThreadRoutes::Options& timing = routes.options();
  std::optional<json> answer;
  if (!fresh) {
    if (auto cached = ai_threads_cache_get(routes.cache(), timing.cached_census, routes.clock())) {
      if (auto live = co_await live_tab_strip(routes.frames())) {
        const json strip = json::parse(live->text, nullptr, false);
        patch_live_flags(*cached, live_tab_flags(strip.is_discarded() ? json() : strip));
      }
      answer = std::move(*cached);
    }
  }
  if (!answer) {
    answer = co_await routes.census().run(CensusContext{call.context.ai_threads_intent, {}}, timing.census);
    if (answer->is_object() && answer->value("ok", json()) == json(true)) ai_threads_cache_put(routes.cache(), *answer, routes.clock());
  }
  add_scan_state(routes.clock(), *answer, walk);
  co_return ok_json(*answer);
}

boost::asio::awaitable<DispatchResult> post_activate(RouteCall&) {
  co_return ok_json({{"ok", true}, {"active", true}});
}

boost::asio::awaitable<DispatchResult> get_settings(ThreadRoutes& routes, RouteCall&) {
  json settings = ai_threads_settings();
  const std::string versions_out = co_await routes.probe(cli_versions_script_source());
  const std::string hooks_out = co_await routes.probe(hook_probe_script_source());
  json installed = json::object();
  json versions = json::object();
  for (const auto& [key, name] : {std::pair{"CLAUDE", "claude"}, {"CODEX", "codex"}, {"KIMI", "kimi"}}) {
    const auto version = probe_version(versions_out, key);
    installed[name] = version.has_value();
    versions[name] = version ? json(*version) : json(nullptr);
  }
  const HookCheck check = hook_check(hooks_out);
  const auto last = ai_threads_hook_last(routes.cache());
  std::optional<std::uint64_t> age;
  if (last) {
    age = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(routes.clock().now() - last->at).count());
  }
  json hooks{
      {"installed", check.claude},
      {"status", hook_status(check.claude, age)},
      {"for", check.kinds},
      {"events_received", ai_threads_hook_count(routes.cache())},
      {"last_event_age_secs", age ? json(*age) : json(nullptr)},
      {"last_event", last ? last->body : json(nullptr)},
      {"_hints",
       {{"note",
         "installed = the workspace machine's ~/.claude/settings.json references our td-ai-threads-hook script (checked "
         "live). active = an event arrived in the last 15 min. The census sweeper keeps running regardless - the hook "
         "only ADDS instant signals (gentle-hook contract, see td-ai-threads skill)."}}},
  };
  if (settings.is_object()) {
    settings["installed"] = std::move(installed);
    settings["versions"] = std::move(versions);
    settings["hooks"] = std::move(hooks);
  }
  co_return ok_json(settings);
}

boost::asio::awaitable<DispatchResult> post_settings(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const SettingsSave save = ai_threads_settings_save(*body);
  if (!save.written) {
    base::log("[ai-threads] settings not saved: {}", save.written.error());
    co_return ok_json({{"ok", false}, {"error", save.written.error()}, {"settings", save.settings}});
  }
  co_return ok_json({{"ok", true}, {"settings", save.settings}});
}

boost::asio::awaitable<DispatchResult> get_wait(ThreadRoutes& routes, RouteCall& call) {
  const std::uint64_t since = control::readers::query_since(call.query).value_or(0);
  const std::uint64_t seq = co_await ai_threads_wait_tree(routes.cache(), routes.poll_clock(), since, routes.options().wait);
  if (seq <= since) co_return ok_json({{"ok", true}, {"heartbeat", true}, {"seq", seq}});
  json answer = ai_threads_cache_get(routes.cache(), kLastCensusAge, routes.clock()).value_or(json{{"ok", false}, {"error", "no census yet"}});
  if (answer.is_object()) {
    answer["seq"] = seq;
    add_scan_state(routes.clock(), answer, walk_value());
  }
  co_return ok_json(answer);
}

// The mirror's age is told on the routes' clock.
boost::asio::awaitable<DispatchResult> get_tabs(ThreadRoutes& routes, RouteCall&) {
  const auto mirror = ai_tabs_mirror();
  json age = nullptr;
  json tabs = json::array();
  if (mirror) {
    age = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(routes.clock().now() - mirror->at).count());
    tabs = mirror->tabs;
  }
  co_return ok_json({
      {"ok", true},
      {"mirror", {{"connected", ai_tabs_mirror_connected()}, {"frames", ai_tabs_mirror_frames()}, {"age_ms", age}}},
      {"tabs", std::move(tabs)},
      {"claude_sessions", ai_claude_sessions_list(50)},
      {"backend_jobs", ai_threads_backend_jobs(routes.jobs())},
      {"_hints",
       {{"note",
         "mirror = velk-vscode's extension-host tab census pushed over SSE (/tabs/events), the replacement for CDP "
         "iframe polling. claude_sessions = SessionStart records (id + transcript path) from the hook. backend_jobs = "
         "run-prompt new:true backend-first jobs."},
        {"related", {"/ai-threads", "/ai-threads/run-prompt", "/ai-threads/run-prompt/status"}}}},
  });
}

}  // namespace

ThreadRoutes::ThreadRoutes(Boundaries boundaries) : ThreadRoutes(std::move(boundaries), Options{}) {}

ThreadRoutes::ThreadRoutes(Boundaries boundaries, Options options)
    : probe_(std::move(boundaries.probe)),
      clock_(boundaries.clock),
      poll_clock_(boundaries.poll_clock),
      jobs_(boundaries.jobs),
      cache_(boundaries.cache),
      census_(std::move(boundaries.census)),
      frames_(std::move(boundaries.frames)),
      options_(options) {}

boost::asio::awaitable<std::string> ThreadRoutes::probe(std::string_view command) {
  auto run = [runner = probe_, command = std::string(command)]() -> std::string {
    auto output = runner(command);
    return output ? *output : std::string();
  };
  auto output = co_await base::within(clock_, options_.probe, base::post_blocking("ai-threads probe", run));
  co_return output.value_or(std::string());
}

void install_thread_routes(ThreadRoutes& routes) {
  control::install_route_handlers({
      {control::keys::kGetAiThreads, control::bind_route(&get_threads, routes)},
      {control::keys::kPostAiThreadsActivate, &post_activate},
      {control::keys::kGetAiThreadsSettings, control::bind_route(&get_settings, routes)},
      {control::keys::kPostAiThreadsSettings, &post_settings},
      {control::keys::kGetAiThreadsWait, control::bind_route(&get_wait, routes)},
      {control::keys::kGetAiThreadsTabs, control::bind_route(&get_tabs, routes)},
  });
}

}  // namespace td::ai
