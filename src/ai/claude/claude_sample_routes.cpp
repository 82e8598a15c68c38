#include "ai/claude/claude_sample_routes.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/ai/ai.h"
#include "core/ai/sample_prompts.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "shell/app_shell.h"
#include "webview/eval/context_eval.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kSamplePromptsEvent = "sample-prompts-updated";
constexpr std::string_view kTriggerFile = "setup-trigger-backend.json";
constexpr std::uint64_t kListRefreshDebounceSecs = 900;

constexpr std::string_view kListNote =
    "Sample demo prompts (the old setup AI threads, now user-initiated). POST /claude/sample-prompt {id} to open a "
    "fresh AI thread that runs one. Each takes ~30-90s to type+submit; only one at a time.";
constexpr std::string_view kRefreshNote =
    "changed=true \u2192 the wiki list differed and the cache was updated (sample-prompts-updated emitted). "
    "changed=false \u2192 fetched but identical/invalid. changed=null \u2192 fetch unreachable.";
constexpr std::string_view kBusyNote =
    "Sample prompts and setup steps type into ONE workbench, concurrent runs would collide. Wait for the running "
    "one's toast, then retry.";
constexpr std::string_view kQueuedNote =
    "Queued: the poller opens a fresh Claude thread and human-types the prompt (~30-90s). Watch the editor; outcome "
    "lands as a toast. Don't interact with the Claude tab while it types.";

void emit_updated(const control::SharedApp& app) {
  if (app) app->emit(kSamplePromptsEvent, json::object());
}

boost::asio::awaitable<void> refresh_in_background(control::SharedApp app) {
  const RemotePromptList verdict = co_await refresh_remote_sample_prompts(kListRefreshDebounceSecs);
  if (verdict == RemotePromptList::changed) emit_updated(app);
}

// Bound to the frame bus the script runs over.
boost::asio::awaitable<DispatchResult> post_cross_eval(const webview::FrameBus& frames, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::optional<std::string> js = base::json_nonempty_text(*body, "js");
  if (!js) co_return ok_json({{"ok", false}, {"error", "missing 'js'"}});

  const std::optional<std::vector<std::int64_t>> only = cross_eval_contexts(*body);
  std::vector<webview::ContextAnswer> answers;
  // The evaluator reads an empty list as every frame; a list that named nothing usable names no frame.
  if (!only || !only->empty()) answers = co_await webview::cdp_eval_in_contexts(frames, std::move(*js), only.value_or(std::vector<std::int64_t>{}));

  json results = json::array();
  for (const webview::ContextAnswer& answer : answers) {
    results.push_back({{"context_id", answer.ctx}, {"value", answer.value}});
  }
  co_return ok_json({{"ok", true}, {"count", answers.size()}, {"results", std::move(results)}});
}

boost::asio::awaitable<DispatchResult> get_sample_prompts(RouteCall& call) {
  base::spawn_task("sample-prompts refresh", refresh_in_background(call.app));
  json prompts = json::array();
  for (const SamplePromptRow& row : sample_prompts_effective()) {
    prompts.push_back({{"id", row.id}, {"label", row.label}, {"blurb", row.blurb}});
  }
  co_return ok_json({{"ok", true},
                     {"prompts", std::move(prompts)},
                     {"_hints", {{"note", kListNote}, {"related", {"/claude/sample-prompt", "/setup/state"}}}}});
}

boost::asio::awaitable<DispatchResult> post_sample_prompts_refresh(RouteCall& call) {
  const RemotePromptList verdict = co_await refresh_remote_sample_prompts(0);
  if (verdict == RemotePromptList::changed) emit_updated(call.app);
  const json changed = verdict == RemotePromptList::unreachable ? json(nullptr)
                                                               : json(verdict == RemotePromptList::changed);
  co_return ok_json({{"ok", true},
                     {"changed", changed},
                     {"_hints", {{"note", kRefreshNote}, {"related", {"/claude/sample-prompts"}}}}});
}

boost::asio::awaitable<DispatchResult> post_sample_prompt(base::Clock& clock, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string id;
  if (body->is_object()) {
    const auto found = body->find("id");
    if (found != body->end() && found->is_string()) id = found->get<std::string>();
  }

  bool known = false;
  for (const SamplePromptRow& row : sample_prompts_effective()) known = known || row.id == id;
  if (!known) {
    co_return ok_json(
        {{"ok", false}, {"error", fmt::format("unknown sample prompt id '{}', GET /claude/sample-prompts for the list", id)}});
  }

  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const json record{{"action", "sample_prompt"}, {"step_id", id}, {"ts", seconds < 0 ? 0 : seconds}};

  const std::filesystem::path trigger = base::dirs_path(kTriggerFile);
  const std::string running = base::current_setup_step();
  std::error_code ignored;
  if (!running.empty() || std::filesystem::exists(trigger, ignored)) {
    const std::string what = running.empty() ? std::string("a prompt is already queued")
                                             : fmt::format("'{}' is running", running);
    co_return ok_json({{"ok", false},
                       {"busy", true},
                       {"error", fmt::format("one at a time: {}: retry after its completion toast", what)},
                       {"_hints", {{"note", kBusyNote}, {"related", {"/claude/sample-prompts"}}}}});
  }

  // A failed write is not reported: the next request then finds no queued prompt and may try again.
  (void)base::write_file_atomic(trigger, control::json_text(record), 0644);
  base::log("[control] sample-prompt '{}' queued (header dropdown)", id);
  co_return ok_json({{"ok", true},
                     {"queued", id},
                     {"_hints", {{"note", kQueuedNote}, {"related", {"/claude/sample-prompts"}}}}});
}

}  // namespace

std::optional<std::vector<std::int64_t>> cross_eval_contexts(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto only = body.find("only");
  if (only == body.end() || !only->is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const json& item : *only) {
    if (const auto id = control::readers::whole_number(&item)) ids.push_back(*id);
  }
  return ids;
}

void install_claude_sample_routes(base::Clock& clock, const webview::FrameBus& frames) {
  control::install_route_handlers({{control::keys::kPostClaudeCrossEval, control::bind_route(&post_cross_eval, frames)},
                                   {control::keys::kGetClaudeSamplePrompts, &get_sample_prompts},
                                   {control::keys::kPostClaudeSamplePromptsRefresh, &post_sample_prompts_refresh},
                                   {control::keys::kPostClaudeSamplePrompt, control::bind_route(&post_sample_prompt, clock)}});
}

}  // namespace td::ai
