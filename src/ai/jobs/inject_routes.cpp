#include "ai/jobs/inject_routes.h"

#include <exception>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/typist.h"
#include "ai/jobs/back_mode.h"
#include "core/ai/job_state/job_table.h"
#include "ai/pages/extension_client.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

constexpr std::uint64_t kWakeSecs = 60;
constexpr std::uint64_t kFocusCommandSecs = 20;
constexpr std::uint64_t kOpenCommandSecs = 25;

constexpr std::string_view kAntigravityNote =
    "Typed into the Antigravity conversation that is open (its editor tab first, else its side bar). Antigravity has "
    "no session ids or back mode here.";
constexpr std::string_view kMissingTarget =
    "missing 'tid', 'label' or 'sid' (for a conversation that is not open, pass sid + type and mode back)";
constexpr std::string_view kMismatchNote =
    "GET /ai-threads again for the current tab of that sid; if no open tab carries it, use mode back.";
constexpr std::string_view kBackNeedsSid = "mode back needs 'sid' (and 'type': claude|codex|kimi)";
constexpr std::string_view kBackgroundNote =
    "Poll GET /ai-threads/run-prompt/status?job=; terminal state done carries `answer`.";
constexpr std::string_view kFallbackNote = "back refused (the conversation is open), typed into its tab instead";

boost::asio::awaitable<void> wake(std::function<void(std::uint64_t)> wake_editor, std::uint64_t secs) {
  auto hold = [wake_editor = std::move(wake_editor), secs] { wake_editor(secs); };
  co_await base::post_blocking("inject wake", std::move(hold));
}

// A command for the editor extension; its answer and failure do not matter.
boost::asio::awaitable<void> extension_command(ExtensionClient extension, json body, std::uint64_t limit_secs) {
  co_await extension.post_json("/command", std::move(body), limit_secs);
}

}  // namespace

InjectRoute::InjectRoute(Boundaries boundaries) : InjectRoute(boundaries, Options{}) {}
InjectRoute::InjectRoute(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {
  if (!boundaries_.antigravity) {
    // As a build without the new threads answers.
    boundaries_.antigravity = [](std::string, bool) -> boost::asio::awaitable<std::expected<json, Refusal>> {
      co_return json{{"ok", false}, {"error", kAntigravityUnavailable}};
    };
  }
}

boost::asio::awaitable<json> InjectRoute::antigravity_road(const std::string& prompt, bool submit) {
  std::expected<json, Refusal> delivered = co_await boundaries_.antigravity(prompt, submit);
  if (!delivered && delivered.error().code == RefusalCode::antigravity_no_frame) {
    json focus = {{"command", "antigravity.panel.focus"}, {"args", json::array()}};
    co_await extension_command(boundaries_.delivery.extension(), std::move(focus), kFocusCommandSecs);
    co_await boundaries_.delivery.clock().sleep_for(options_.antigravity_focus);
    delivered = co_await boundaries_.antigravity(prompt, submit);
  }
  json answer = answer_of(std::move(delivered));
  const json ok = answer.is_object() && answer.contains("ok") ? answer["ok"] : json(false);
  const json surface = answer.is_object() && answer.contains("surface") ? answer["surface"] : json();
  co_return json{{"ok", ok},          {"mode", "front"},  {"type", "antigravity"},
                 {"surface", surface}, {"inject", answer}, {"_hints", {{"note", kAntigravityNote}}}};
}

namespace {

// The back-mode task; one that dies answers so and finishes its job as failed, which would otherwise
// stay "backend_running" for good.
boost::asio::awaitable<BackOutcome> guarded_back_task(base::Guarded<JobTable>& jobs, const base::Clock& clock,
                                                      workspace::EditorRoute route, std::string job, std::string command,
                                                      std::uint64_t limit, std::string type, std::string sid) {
  bool died = false;
  BackOutcome back;
  try {
    back = co_await inject_back_mode_task(jobs, clock, std::move(route), job, std::move(command), limit, std::move(type),
                                          std::move(sid));
  } catch (const std::exception&) {
    died = true;
  }
  if (!died) co_return back;
  json failure = {{"ok", false}, {"error", "the back-mode task died"}};
  ai_job_done(jobs, clock, job, "failed", failure);
  co_return BackOutcome{std::move(failure)};
}

// Typing into the tab the session resolved to, after the back road was refused.
json fallback_answer(json answer) {
  if (answer.is_object()) {
    answer["mode"] = "front";
    answer["note"] = kFallbackNote;
  }
  return answer;
}

}  // namespace

struct InjectRoute::Request {
  std::string prompt;
  bool submit = true;
  bool allow_focus = true;
  std::string mode;
  std::string type;
  std::optional<std::string> sid;
  std::optional<std::string> tid;
  std::optional<std::string> label;
  CensusContext context;
};

boost::asio::awaitable<json> InjectRoute::back_road(const Request& request, const json& body) {
  if (!request.sid) co_return json{{"ok", false}, {"error", kBackNeedsSid}};
  const std::string& sid = *request.sid;
  // The session id goes into a shell word and, for Codex, into an editor address: only the form a
  // session id has is let through, and nothing that could read as an option.
  if (!valid_back_sid(sid)) co_return json{{"error", kInvalidSid}, {"ok", false}};
  const std::string type = request.type.empty() ? std::string("claude") : request.type;
  const std::optional<std::string> command = back_mode_command(type, sid, request.prompt);
  if (!command) co_return json{{"ok", false}, {"error", fmt::format("no back mode for '{}' (claude|codex|kimi)", type)}};
  const std::uint64_t limit = back_time_limit(body);

  const std::string job = ai_new_uuid();
  ai_job_open(boundaries_.delivery.jobs(), boundaries_.delivery.clock(), job, body);
  ai_threads_job_patch(boundaries_.delivery.jobs(), job, {{"state", "backend_running"}, {"mode", "back"}, {"type", type}, {"sid", sid}});

  if (body.is_object() && body.value("background", json()) == json(true)) {
    base::spawn_task("inject back mode", guarded_back_task(boundaries_.delivery.jobs(), boundaries_.delivery.clock(), boundaries_.editor_route, job, *command, limit, type, sid));
    co_return json{{"ok", true},
                   {"job", job},
                   {"state", "backend_running"},
                   {"mode", "back"},
                   {"type", type},
                   {"sid", sid},
                   {"_hints", {{"note", kBackgroundNote}}},
                   {"related", json::array({"/ai-threads/run-prompt/status"})}};
  }

  BackOutcome outcome = co_await guarded_back_task(boundaries_.delivery.jobs(), boundaries_.delivery.clock(), boundaries_.editor_route, job, *command, limit, type, sid);
  json back = std::move(outcome.result);
  if (request.mode != "auto" || !outcome.open_in_editor) co_return back;

  if (auto tab = co_await ai_threads_resolve_sid(boundaries_.delivery.census_run(), boundaries_.delivery.sid_aliases(), sid, request.context)) {
    co_return fallback_answer(
        co_await ai_threads_inject_impl(boundaries_.delivery, tab->first, tab->second, request.prompt, request.submit, request.allow_focus, request.context));
  }
  if (type != "codex") co_return back;
  json open = {{"command", "vscode.openWith"},
               {"args", json::array({json{{"__uri", fmt::format("openai-codex://route/local/{}", sid)}},
                                     "chatgpt.conversationEditor", json{{"preview", false}}})}};
  co_await extension_command(boundaries_.delivery.extension(), std::move(open), kOpenCommandSecs);
  for (int i = 0; i < options_.codex_open_lookups; ++i) {
    co_await boundaries_.delivery.clock().sleep_for(options_.codex_open_poll);
    if (auto tab = co_await ai_threads_resolve_sid(boundaries_.delivery.census_run(), boundaries_.delivery.sid_aliases(), sid, request.context)) {
      co_return fallback_answer(
          co_await ai_threads_inject_impl(boundaries_.delivery, tab->first, tab->second, request.prompt, request.submit, request.allow_focus, request.context));
    }
  }
  co_return back;
}

namespace {

// Bound to the roads the route hands its requests to.
boost::asio::awaitable<DispatchResult> post_inject(InjectRoute& route, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return control::ok_json(co_await route.answer(std::move(*body), CensusContext{.intent = call.context.ai_threads_intent}));
}

}  // namespace

boost::asio::awaitable<json> InjectRoute::answer(json body, CensusContext context) {
  co_await wake(boundaries_.wake_editor, kWakeSecs);

  Request request;
  request.context = context;
  std::optional<std::string> prompt = base::json_text(body, "prompt");
  if (!prompt) prompt = base::json_text(body, "text");
  if (!prompt) co_return json{{"ok", false}, {"error", "missing 'prompt'"}};
  request.prompt = std::move(*prompt);
  request.submit = base::json_flag_or(body, "submit", true);
  request.allow_focus = base::json_flag_or(body, "allow_focus", true);
  request.mode = base::json_text(body, "mode").value_or("auto");
  request.type = base::json_text(body, "type").value_or("");
  request.sid = base::json_text(body, "sid");
  request.tid = base::json_text(body, "tid");
  request.label = base::json_text(body, "label");

  if (request.type == "antigravity" || (request.label && base::iequals(*request.label, "antigravity"))) {
    co_return co_await antigravity_road(request.prompt, request.submit);
  }

  if (!request.tid && request.sid) {
    for (int attempt = 0; attempt < 2 && !request.tid; ++attempt) {
      if (attempt) co_await boundaries_.delivery.clock().sleep_for(options_.resolve_retry);
      if (auto tab = co_await ai_threads_resolve_sid(boundaries_.delivery.census_run(), boundaries_.delivery.sid_aliases(), *request.sid, request.context)) {
        request.tid = tab->first;
      }
    }
  }

  const bool back = request.mode == "back" || (request.mode == "auto" && !request.tid && !request.label && request.sid);
  if (back) co_return co_await back_road(request, body);

  const std::optional<std::string> key = request.label ? request.label : request.tid;
  if (!key) co_return json{{"ok", false}, {"error", kMissingTarget}};
  if (request.sid && request.tid) {
    if (auto shown = co_await ai_threads_live_conv_mismatch_at_tid(
            boundaries_.delivery.frames(), boundaries_.delivery.ctx_routes(), boundaries_.delivery.thread_cache(),
            boundaries_.delivery.clock(), boundaries_.delivery.census_run(), *request.tid, *request.sid,
            request.context)) {
      base::log("[ai-threads] inject refused: tab {} shows conversation {}, not the requested {}", *request.tid,
                *shown, *request.sid);
      co_return json{{"ok", false},
                     {"sid", *request.sid},
                     {"tid", *request.tid},
                     {"live_conversation", *shown},
                     {"error", fmt::format("tab {} is showing conversation {}, not {}: nothing was typed", *request.tid,
                                           *shown, *request.sid)},
                     {"_hints", {{"note", kMismatchNote}}}};
    }
  }
  json answer = co_await ai_threads_inject_impl(boundaries_.delivery, request.tid, *key, request.prompt, request.submit, request.allow_focus, request.context);
  if (answer.is_object()) answer["mode"] = "front";
  co_return answer;
}

void install_inject_routes(InjectRoute& route) {
  control::install_route_handlers({{control::keys::kPostAiThreadsInject, control::bind_route(&post_inject, route)}});
}

}  // namespace td::ai
