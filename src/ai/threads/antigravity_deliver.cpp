#include <utility>

#include <fmt/format.h>

#include "ai/jobs/inject_routes.h"
#include "ai/pages/target_watcher.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/scripts.h"
#include "base/port_config.h"
#include "shell/script_call.h"
#include "webview/eval/context_eval.h"

namespace td::ai {

namespace {

using nlohmann::json;

// The script's value in the workbench page, or why it could not run.
boost::asio::awaitable<std::expected<json, webview::TargetMiss>> run_in_workbench(const webview::FrameBus& frames,
                                                                                  std::string script) {
  auto outcome = co_await webview::frame_bus_eval_in_target_coded(frames, frames.current_ports(), "workbench",
                                                                  std::nullopt, std::nullopt, std::nullopt,
                                                                  std::move(script), webview::ContextEvalLimits{}.target);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->value);
}

// A run that found no frame or no composer goes again as soon as the editor's frames change, not
// only once the whole pause is over.
boost::asio::awaitable<void> wait_for_frames(const NewThreads& threads, std::chrono::milliseconds limit) {
  const FramesChanged& changed = threads.frames_changed();
  // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<void> frames = changed ? changed(limit) : editor_frames_changed(threads.clock(), limit);
  (void)co_await base::within(threads.clock(), limit, std::move(frames));
}

}  // namespace

boost::asio::awaitable<void> editor_frames_changed(base::Clock& clock, std::chrono::milliseconds limit) {
  ensure_cdp_target_watcher(clock);
  (void)co_await cdp_targets_notify().wait_for(limit);
}

std::string antigravity_compose_js(std::string_view prompt, bool submit, std::chrono::milliseconds frame_answer) {
  // Text that is not UTF-8 is carried with U+FFFD in place of the bad bytes (script_literal).
  const json config = {{"text", std::string(prompt)}, {"submit", submit}, {"wait_ms", frame_answer.count()}};
  return shell::script_call(antigravity_compose_script(), config);
}

namespace {

// The compose script's own texts for a run that typed nothing (scripts/antigravity_compose.js), read
// here once, where its answer comes in: past this point the delivery and its callers go by the code.
std::optional<RefusalCode> untyped_code(std::string_view error) {
  if (error.starts_with("no Antigravity frame")) return RefusalCode::antigravity_no_frame;
  if (error.starts_with("no chat composer")) return RefusalCode::antigravity_no_composer;
  return std::nullopt;
}

}  // namespace

std::expected<json, Refusal> antigravity_attempt_answer(const std::expected<json, std::string>& evaluated) {
  if (!evaluated) {
    return std::unexpected(
        Refusal{RefusalCode::workbench_eval_failed, fmt::format("workbench eval failed: {}", evaluated.error())});
  }
  if (!evaluated->is_string()) return *evaluated;
  const std::string& text = evaluated->get_ref<const std::string&>();
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(Refusal{untyped_code(text).value_or(RefusalCode::frame_text_not_json), text});
  }
  // Only a plain `ok` false is taken as the refusal, whose answer then is the script's, member for
  // member.
  if (parsed.is_object() && parsed.value("ok", json()) == json(false)) {
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) {
      const std::string why = error->get<std::string>();
      if (const auto code = untyped_code(why)) return std::unexpected(Refusal{*code, why, nullptr, std::move(parsed)});
    }
  }
  return parsed;
}

bool antigravity_retry_wanted(const std::expected<json, Refusal>& attempt) {
  return !attempt && (attempt.error().code == RefusalCode::antigravity_no_frame ||
                      attempt.error().code == RefusalCode::antigravity_no_composer);
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_antigravity_deliver(NewThreads& threads,
                                                                                    std::string prompt, bool submit) {
  const AntigravityOptions* timing = &threads.options().antigravity;
  const std::string script = antigravity_compose_js(prompt, submit, timing->frame_answer);
  std::expected<json, Refusal> answer = json();
  for (int attempt = 1; attempt <= timing->attempts; ++attempt) {
    if (attempt > 1) co_await wait_for_frames(threads, timing->between_attempts);
    const auto evaluated = co_await run_in_workbench(threads.delivery().frames(), script);
    answer = antigravity_attempt_answer(evaluated ? std::expected<json, std::string>(*evaluated)
                                                  : std::unexpected(evaluated.error().text));
    // No workbench page yet (the editor is loading): nothing ran, so it is tried again. A run
    // that did not answer may have typed the prompt already and is not repeated.
    if (!evaluated && evaluated.error().kind == webview::TargetMiss::Kind::no_frame) continue;
    // A failed run is not repeated; the page's own answer, JSON or a bare text, says whether to.
    if (!antigravity_retry_wanted(answer)) break;
  }
  co_return answer;
}

}  // namespace td::ai
