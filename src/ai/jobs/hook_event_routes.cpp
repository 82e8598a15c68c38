#include "ai/jobs/hook_event_routes.h"

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "core/ai/ai.h"
#include "ai/census/census_refresh.h"
#include "ai/inject/card_answers.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_hooks.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/pending_questions.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/guarded.h"
#include "base/json_read.h"
#include "base/log.h"
#include "core/telemetry/telemetry.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

// The payload travels as JSON text; anything else, or text that does not parse, is no payload.
json parse_payload(const json& body) {
  const auto text = base::json_text(body, "payload");
  if (!text) return json();
  return json::parse(*text, nullptr, false);
}

std::string effective_name(const std::string& hook, const std::string& ai, const json& payload) {
  if (ai == "antigravity" && hook == "PreInvocation") return "UserPromptSubmit";
  const bool question_tool = base::json_text(payload, "tool_name") == "AskUserQuestion";
  if (hook == "PreToolUse" && question_tool) return "Question";
  if (hook == "PostToolUse" && question_tool) return "Answered";
  return hook;
}

// The first invocation of an Antigravity conversation counts as its start.
bool first_invocation(const json& payload) {
  const json number = payload.is_object() ? payload.value("invocationNum", json()) : json();
  if (number.is_number_unsigned()) return number.get<std::uint64_t>() == 0;
  if (number.is_number_integer()) return number.get<std::int64_t>() <= 0;
  return true;
}

// Bound to the hook intake made in entry/, whose census refresh the events drive.
boost::asio::awaitable<DispatchResult> post_hook_event(HookEvents& events, RouteCall& call) {
  // Only the agents' hook script posts here, without an Origin: a page at an admitted origin could
  // otherwise forge questions, sessions and job progress for the agents' threads.
  if (call.request.header("origin")) {
    co_return control::page_refused_json();
  }
  auto read = co_await call.json_body();
  const json body = read ? std::move(*read) : json();
  const base::Clock& clock = events.clock();
  const std::uint64_t number = ai_threads_hook_record(events.cache(), clock, body);
  const std::string hook = base::json_text(body, "hook").value_or("?");
  const std::string ai = base::json_text(body, "ai").value_or("claude");
  base::log("[ai-threads] hook event #{}: {} ({})", number, hook, ai);

  const json payload = parse_payload(body);
  const std::string event = effective_name(hook, ai, payload);
  // `conversationId` stands in only when `session_id` is absent; a `session_id` that is not text names no session.
  const bool has_session_id = payload.is_object() && payload.contains("session_id");
  std::optional<std::string> sid = base::json_text(payload, has_session_id ? "session_id" : "conversationId");
  if (sid) ai_threads_question_on_hook(clock, hook, payload);

  if (event == "UserPromptSubmit") {
    telemetry::first_use(events.telemetry(), "first_ai_prompt");
    telemetry::count_ai_prompt();
  }

  if (ai == "antigravity" && event == "UserPromptSubmit" && sid) {
    if (first_invocation(payload)) ai_threads_job_on_session_start(events.jobs(), clock, *sid, "startup", "antigravity");
  } else if (event == "SessionStart") {
    if (const auto started = base::json_text(payload, "session_id")) {
      if (ai == "claude") {
        ai_claude_session_record(clock, *started, base::json_text(payload, "transcript_path"), base::json_text(payload, "cwd"),
                                 base::json_text(payload, "source"), "hook");
      }
      ai_threads_job_on_session_start(events.jobs(), clock, *started, base::json_text(payload, "source").value_or(""), ai);
    }
  }

  if (sid) {
    ai_threads_recent_hook_session_note(clock, ai, *sid, event);
    ai_threads_job_on_activity(events.jobs(), clock, *sid, event);
    if (event == "Stop") {
      ai_threads_activity_set(clock, *sid, "idle");
    } else if (event == "UserPromptSubmit" || event == "Answered") {
      ai_threads_activity_set(clock, *sid, "busy");
    } else if (event == "Question" || event == "Notification") {
      ai_threads_activity_set(clock, *sid, "attention");
    }
  }

  events.refresh_census();
  co_return control::ok_json({{"event_number", number}, {"ok", true}});
}

}  // namespace

void HookEvents::refresh_census() {
  if (!ai_threads_activated()) return;
  const base::TimePoint now = clock_.now();
  {
    std::lock_guard lock(last_census_.mutex);
    if (last_census_.value && now - *last_census_.value <= options_.census_interval) return;
    // No census while a prompt delivery holds its lock (probed, never awaited).
    if (!delivery_lock_.try_lock()) return;
    last_census_.value = now;
  }
  census_refresh_task(refresh_, clock_, options_.census_delay);
}

void install_prompt_jobs(HookEvents& events) {
  control::install_route_handlers({{control::keys::kPostAiThreadsHookEvent, control::bind_route(&post_hook_event, events)}});
}

}  // namespace td::ai
