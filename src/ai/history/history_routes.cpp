#include "ai/history/history_routes.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "ai/history/history.h"
#include "ai/history/history_listing.h"
#include "ai/history/resume.h"
#include "ai/jobs/keep_front.h"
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

// Route handlers are plain functions, so the owner they serve is the one the routes were last
// installed with (never destroyed in the program; a test's outlives its requests).
std::atomic<History*> routes_owner{nullptr};

boost::asio::awaitable<json> live_resume(std::string kind, std::string sid, bool intent) {
  History& history = *routes_owner.load(std::memory_order_acquire);
  co_return co_await ai_threads_resume_impl(history, std::move(kind), std::move(sid), intent);
}

boost::asio::awaitable<DispatchResult> post_resume(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json answer = co_await resume_answer(routes_owner.load(std::memory_order_acquire)->clock(), std::move(*body),
                                            call.context.ai_threads_intent, &live_resume);
  co_return ok_json(answer);
}

boost::asio::awaitable<DispatchResult> get_history(RouteCall& call) {
  const History& history = *routes_owner.load(std::memory_order_acquire);
  json listing = co_await ai_threads_history_impl(history.scripts());
  // An empty "tag=" is a filter too: it keeps the rows that carry an empty tag.
  const auto raw = control::readers::query_value(call.query, control::readers::kTag);
  if (raw) listing = filter_history_by_tag(std::move(listing), ai_threads_urldecode(*raw));
  co_return ok_json(listing);
}

}  // namespace

boost::asio::awaitable<json> resume_answer(base::Clock& clock, json body, bool intent, ResumeRun run) {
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
  json answer = co_await keep_front(keep, std::move(delivery), clock);
  if (answer.is_object()) {
    answer["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    if (!answer.contains("_hints")) answer["_hints"] = json::object();
    if (answer["_hints"].is_object()) answer["_hints"]["timeout"] = kResumeTimeoutHint;
  }
  co_return answer;
}

void install_history_routes(History& history) {
  routes_owner.store(&history, std::memory_order_release);
  control::install_route_handlers({
      {control::keys::kPostAiThreadsResume, &post_resume},
      {control::keys::kGetAiThreadsHistory, &get_history},
  });
}

}  // namespace td::ai
