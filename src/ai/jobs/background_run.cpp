#include "ai/jobs/background_run.h"

#include <functional>

#include "ai/census/census.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "base/tasks.h"

namespace td::ai {

using nlohmann::json;

bool keep_front_requested(const json& body) {
  return body.is_object() && body.contains("focus") && body["focus"] == json(false);
}

boost::asio::awaitable<json> run_prompt_background(Delivery& delivery, control::SharedApp app, json body,
                                                   std::string job, NewThreadRoad open_new) {
  // Every census the delivery runs counts as asked for, even while AI Threads is parked.
  const CensusContext context{.intent = true};
  const bool keep = keep_front_requested(body);
  // The same delivery and restore as the inline form; only the job patch is this task's own.
  std::function<boost::asio::awaitable<json>()> deliver = [&delivery, app = std::move(app), body = std::move(body),
                                                           job, context, open_new = std::move(open_new)]() {
    return ai_threads_run_prompt_impl(delivery, app, body, job, context, open_new);
  };
  json answer = co_await keep_front(keep, std::move(deliver), delivery.clock(), delivery.tab_actions(), delivery.frames(),
                                   delivery.extension(),
                               context.gate);
  if (answer.is_object() && answer.contains("focus_restored")) {
    ai_threads_job_patch(delivery.jobs(), job, {{"focus_restored", answer["focus_restored"]}});
  }
  co_return answer;
}

std::string start_run_prompt_background(Delivery& delivery, control::SharedApp app, json body,
                                        NewThreadRoad open_new) {
  std::string job = prompt_job_id(body);
  ai_job_open(delivery.jobs(), delivery.clock(), job, body);
  base::spawn_task("run-prompt background", run_prompt_background(delivery, std::move(app), std::move(body), job, std::move(open_new)));
  return job;
}

}  // namespace td::ai
