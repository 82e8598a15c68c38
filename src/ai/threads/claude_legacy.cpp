#include <utility>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/evidence.h"
#include "ai/inject/typist.h"
#include "ai/jobs/panel_rows.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/stage_settle.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_claude_tab.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kExistingConversation =
    "delivered into an EXISTING conversation instead of a new one (VS Code reused the tab); see delivered_to";

// A census at most 10 s old spares the editor a second pass over its tabs.
boost::asio::awaitable<json> recent_census(const NewThreads& threads, CensusContext context) {
  if (auto cached = ai_threads_cache_get(threads.delivery().thread_cache(), std::chrono::seconds(10), threads.delivery().clock())) co_return std::move(*cached);
  auto fresh = co_await base::within(threads.clock(), threads.options().claude_legacy.census_limit,
                                     threads.census().run(context, CensusLimits{}));
  co_return fresh ? std::move(*fresh) : json::object();
}

// Typing into a tab through the content-targeted inject, the tid as the thread and its key: the
// typing's record (`ok` false where the chat box refused it), or why nothing was typed.
boost::asio::awaitable<std::expected<json, Refusal>> type_into(const NewThreads& threads,
                                                               const RunPromptRequest& request, const std::string& tid,
                                                               const char* timed_out) {
  auto typed = co_await base::within(threads.clock(), threads.options().claude_legacy.inject_limit,
                                     ai_threads_inject_targeted(threads.delivery(), tid, tid, request.prompt,
                                                                request.submit, true, request.context));
  if (!typed) co_return std::unexpected(Refusal{RefusalCode::typing_timed_out, timed_out});
  if (!*typed) co_return std::unexpected(std::move(typed->error()));
  co_return (*typed)->record();
}

// The new tab's open: its answer with the tab id it named, or the job's refusal.
struct OpenedTab {
  json answer;
  std::string tid;
};
boost::asio::awaitable<std::expected<OpenedTab, Refusal>> open_new_tab(NewThreads& threads) {
  auto opened = co_await base::within(threads.clock(), threads.options().claude_legacy.open_limit,
                                      ai_threads_new_claude_impl(threads));
  if (!opened) {
    co_return std::unexpected(Refusal{
        RefusalCode::open_unconfirmed,
        "the open did not confirm within 60s; the tab may still appear late (your staged name/tags will attach to "
        "it). Nothing was typed",
        json{{"note", "Before retrying, poll GET /ai-threads for your staged name/tags to attach (a late tab claims "
                      "them); a blind retry opens a DUPLICATE thread. If the name attaches, deliver with run-prompt "
                      "{tid} instead of {new:true}. Give this composite a 120s client timeout."}},
        json{{"target", "new"}, {"type", "claude"}, {"related", {"/ai-threads", "/ai-threads/run-prompt"}}}});
  }
  const std::optional<std::string> tid = base::json_text(*opened, "new_tid");
  if (!tid) {
    co_return std::unexpected(
        Refusal{RefusalCode::open_no_tid, "new thread did not produce a tid (command may have reused the foreground tab)",
                nullptr, json{{"target", "new"}, {"type", "claude"}, {"new_thread", std::move(*opened)}}});
  }
  co_return OpenedTab{std::move(*opened), *tid};
}

// The snapshot is taken before the typing, as for a delivery into an open thread: taken after it,
// the prompt already stands in a reused conversation's transcript, which then reads as untouched.
boost::asio::awaitable<PromptSnapshot> snapshot_before_typing(const Delivery& delivery, const RunPromptRequest& request) {
  if (!request.submit) co_return PromptSnapshot{};
  co_return co_await ai_threads_prompt_snapshot(delivery.prompt_scans(), delivery.clock(), delivery.scripts());
}

boost::asio::awaitable<json> adopted_ending(Delivery& delivery, const RunPromptRequest& request, const std::string& tid, json inject,
                                            PromptSnapshot snapshot) {
  json delivered_to = co_await delivery_evidence_poll(delivery, request.prompt, std::move(snapshot), request.submit);
  co_await ai_job_stage_settle(delivery.jobs(), delivery.thread_cache(), delivery.clock(), delivery.refresh(), request.job, tid, delivered_to, kSettleCensusLimit,
                               request.context.intent);
  co_return ai_job_done(delivery.jobs(), delivery.clock(), request.job, "delivered",
                        {{"ok", true},
                         {"target", "new"},
                         {"type", "claude"},
                         {"tid", tid},
                         {"adopted_empty_tab", true},
                         {"inject", std::move(inject)},
                         {"delivered_to", std::move(delivered_to)}});
}

}  // namespace

std::optional<std::string> claude_adoptable_tab(const json& census) {
  const json* groups = base::json_member(census, "groups");
  if (!groups || !groups->is_array()) return std::nullopt;
  for (const json& group : *groups) {
    const json* threads = base::json_member(group, "threads");
    if (!threads || !threads->is_array()) continue;
    for (const json& row : *threads) {
      if (base::json_text_or(row, "type", "") != "claude") continue;
      if (base::json_true(row, "tui") || base::json_true(row, "has_draft")) continue;
      if (!base::json_text_or(row, "sid", "").empty()) continue;
      if (const auto tid = base::json_text(row, "tid")) return tid;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<json> ai_threads_new_claude_legacy(NewThreads& threads, RunPromptRequest request) {
  const ClaudeLegacyOptions* timing = &threads.options().claude_legacy;
  ai_threads_job_patch(threads.delivery().jobs(), request.job, {{"state", "opening"}, {"type", "claude"}, {"mode", "legacy"}});

  const json census = co_await recent_census(threads, request.context);
  if (const std::optional<std::string> empty = claude_adoptable_tab(census)) {
    base::log("[ai-threads] run-prompt new: adopting empty claude tab {} instead of driving a new open", *empty);
    PromptSnapshot snapshot = co_await snapshot_before_typing(threads.delivery(), request);
    std::expected<json, Refusal> inject =
        co_await type_into(threads, request, *empty, "typing into the adopted tab timed out after 40s");
    if (inject && base::json_true(*inject, "ok")) {
      co_return co_await adopted_ending(threads.delivery(), request, *empty, std::move(*inject), std::move(snapshot));
    }
    base::log("[ai-threads] run-prompt new: adopted tab {} refused delivery, falling through to a real open", *empty);
  }

  std::expected<OpenedTab, Refusal> opened = co_await open_new_tab(threads);
  if (!opened) {
    const char* status = opened.error().code == RefusalCode::open_unconfirmed ? "open_unconfirmed" : "open_failed";
    co_return ai_job_done(threads.delivery().jobs(), threads.delivery().clock(), request.job, status, opened.error().answer());
  }
  const std::string tid = opened->tid;
  co_await threads.delivery().clock().sleep_for(timing->after_open);
  PromptSnapshot snapshot = co_await snapshot_before_typing(threads.delivery(), request);
  json inject = answer_of(co_await type_into(threads, request, tid, "typing into the new thread timed out after 40s"));
  bool ok = base::json_true(inject, "ok");
  json delivered_to =
      co_await delivery_evidence_poll(threads.delivery(), request.prompt, std::move(snapshot), request.submit && ok);
  json error;
  if (delivered_to_titled(delivered_to)) {
    ok = false;
    error = kExistingConversation;
  }
  if (ok) {
    co_await ai_job_stage_settle(threads.delivery().jobs(), threads.delivery().thread_cache(), threads.delivery().clock(), threads.delivery().refresh(), request.job, tid, delivered_to, kSettleCensusLimit,
                                 request.context.intent);
  }
  co_return ai_job_done(threads.delivery().jobs(), threads.delivery().clock(), request.job, ok ? "delivered" : "failed",
                        {{"ok", ok},
                         {"target", "new"},
                         {"type", "claude"},
                         {"tid", tid},
                         {"new_thread", std::move(opened->answer)},
                         {"inject", std::move(inject)},
                         {"delivered_to", std::move(delivered_to)},
                         {"error", std::move(error)}});
}

}  // namespace td::ai
