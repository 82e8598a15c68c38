#include "ai/jobs/background_run.h"

#include <optional>
#include <vector>

#include "ai/census/census.h"
#include "ai/job_state/job_table.h"
#include "ai/jobs/keep_front.h"
#include "ai/jobs/run_prompt.h"
#include "ai/tabs/tab_focus.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

boost::asio::awaitable<void> settle() {
  const auto timing = background_run_timing().get();
  if (timing->wait) {
    co_await timing->wait(kRestoreSettle);
  } else {
    co_await base::sleep_for(kRestoreSettle);
  }
}

}  // namespace

TD_SLOT(ai, background_run_timing, BackgroundRunTiming);

bool keep_front_requested(const json& body) {
  return body.is_object() && body.contains("focus") && body["focus"] == json(false);
}

boost::asio::awaitable<json> run_prompt_background(control::SharedApp app, json body, std::string job) {
  // Every census the delivery runs counts as asked for, even while AI Threads is parked.
  const CensusContext context{.intent = true};
  const bool keep_front = keep_front_requested(body);

  json answer;
  if (!keep_front) {
    answer = co_await ai_threads_run_prompt_impl(std::move(app), std::move(body), job, context);
  } else {
    const std::optional<std::vector<TabRow>> before = co_await editor_tab_rows();
    answer = co_await ai_threads_run_prompt_impl(std::move(app), std::move(body), job, context);
    json record;
    if (!before) {
      record = {{"ok", false}, {"error", kRowsMissingBefore}};
    } else {
      co_await settle();
      const std::optional<std::vector<TabRow>> after = co_await editor_tab_rows();
      if (!after) {
        record = {{"ok", false}, {"error", kRowsMissingAfter}};
      } else {
        const std::vector<std::string> plan = restore_plan(*before, *after);
        json revealed = json::array();
        bool all_ok = true;
        for (const std::string& tid : plan) {
          const json focused = co_await ai_threads_focus(tid, "");
          const bool ok = focused.is_object() && focused.contains("ok") && focused["ok"].is_boolean() &&
                          focused["ok"].get<bool>();
          all_ok = all_ok && ok;
          revealed.push_back({{"tid", tid}, {"ok", ok}});
        }
        base::log("[ai-threads] focus:false restored the front tabs: {}", base::debug_form(plan));
        record = {{"ok", all_ok}, {"revealed", std::move(revealed)}, {"unchanged", plan.empty()}};
      }
    }
    if (answer.is_object()) answer["focus_restored"] = std::move(record);
  }
  if (answer.is_object() && answer.contains("focus_restored")) {
    ai_threads_job_patch(job, {{"focus_restored", answer["focus_restored"]}});
  }
  co_return answer;
}

std::string start_run_prompt_background(control::SharedApp app, json body) {
  std::string job = prompt_job_id(body);
  ai_job_open(job, body);
  base::spawn_task("run-prompt background", run_prompt_background(std::move(app), std::move(body), job));
  return job;
}

}  // namespace td::ai
