#include "ai/history/history_routes.h"

#include <chrono>

#include <fmt/format.h>

#include "ai/history/history.h"
#include "ai/history/history_listing.h"
#include "ai/history/resume.h"
#include "ai/jobs/run_prompt.h"
#include "core/ai/thread_stores.h"
#include "base/json_read.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"

namespace td::ai {

using nlohmann::json;

namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;

// The routes are bound to the history made in entry/ (a test's outlives its requests).
boost::asio::awaitable<DispatchResult> post_resume(History& history, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // The run hands the history to the resume coroutine as its argument, held in its own frame.
  ResumeRun live_resume = [&history](std::string kind, std::string sid, bool intent) {
    return ai_threads_resume_impl(history, std::move(kind), std::move(sid), intent);
  };
  const Delivery& delivery = history.threads().delivery();
  const json answer = co_await resume_answer(history.clock(), delivery.tab_actions(), delivery.frames(), delivery.extension(),
                                            std::move(*body), call.context.ai_threads_intent, std::move(live_resume));
  co_return ok_json(answer);
}

boost::asio::awaitable<DispatchResult> get_history(History& history, RouteCall& call) {
  const Delivery& delivery = history.threads().delivery();
  json listing = co_await ai_threads_history_impl(history.scripts(), delivery.thread_cache(), delivery.clock());
  // An empty "tag=" is a filter too: it keeps the rows that carry an empty tag.
  const auto raw = control::readers::query_value(call.query, control::readers::kTag);
  if (raw) listing = filter_history_by_tag(std::move(listing), ai_threads_urldecode(*raw));
  co_return ok_json(listing);
}

}  // namespace

boost::asio::awaitable<json> resume_answer(base::Clock& clock, TabActions& actions, const webview::FrameBus& frames,
                                           ExtensionClient extension, json body, bool intent, ResumeRun run) {
  const std::string sid = base::json_text_or(body, "id", "");
  if (sid.empty()) co_return json{{"ok", false}, {"error", "id required (from GET /ai-threads/history)"}};
  const std::string kind = base::json_text_or(body, "ai", "claude");
  if (kind != "claude" && kind != "codex" && kind != "kimi") {
    co_return json{{"ok", false}, {"error", fmt::format("unknown ai '{}' (claude|codex|kimi)", kind)}};
  }
  const auto started = clock.now();
  const bool keep = base::json_member(body, "focus") && body["focus"] == json(false);
  auto delivery = [run = std::move(run), kind, sid, intent]() -> boost::asio::awaitable<json> {
    co_return co_await run(kind, sid, intent);
  };
  json answer = co_await keep_front(keep, std::move(delivery), clock, actions, frames, std::move(extension),
                                 webview::GateContext{});  // a resume is a run of its own: no gate is held yet
  if (answer.is_object()) {
    answer["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    if (!answer.contains("_hints")) answer["_hints"] = json::object();
    if (answer["_hints"].is_object()) answer["_hints"]["timeout"] = kResumeTimeoutHint;
  }
  co_return answer;
}

void install_history_routes(History& history) {
  control::install_route_handlers({
      {control::keys::kPostAiThreadsResume, control::bind_route(&post_resume, history)},
      {control::keys::kGetAiThreadsHistory, control::bind_route(&get_history, history)},
  });
}

}  // namespace td::ai
