#include "ai/jobs/run_prompt_routes.h"

#include <memory>
#include <string>

#include "ai/jobs/background_run.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;

bool exactly(const json& body, const char* name, bool value) {
  if (!body.is_object()) return false;
  const auto it = body.find(name);
  return it != body.end() && it->is_boolean() && it->get<bool>() == value;
}

// Bound to the delivery the route types through (its clock is the front-tab keeping's) and the
// road its runs open a new thread by.
boost::asio::awaitable<DispatchResult> post_run_prompt(RunPromptRoutes& routes, RouteCall& call) {
  co_await base::post_blocking("run-prompt-wake", [&routes] { routes.wake_editor(60); });
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const json body = std::move(*read);
  const std::string job = prompt_job_id(body);
  ai_job_open(routes.delivery.jobs(), routes.delivery.clock(), job, body);
  const bool keep = exactly(body, "focus", false);

  if (exactly(body, "background", true)) {
    // The detached run carries the AI-threads intent itself and restores the front tabs on its own.
    base::spawn_task("run-prompt background", run_prompt_background(routes.delivery, call.app, body, job, routes.open_new));
    co_return control::ok_json(run_prompt_accepted_answer(job));
  }
  const CensusContext context{.intent = call.context.ai_threads_intent};
  Delivery& delivery = routes.delivery;
  std::function<boost::asio::awaitable<json>()> deliver = [&routes, app = call.app, body, job, context]() {
    return ai_threads_run_prompt_impl(routes.delivery, app, body, job, context, routes.open_new);
  };
  const json answer = co_await keep_front(keep, std::move(deliver), delivery.clock(), delivery.tab_actions(),
                                          delivery.frames(), delivery.extension(),
                                     context.gate);
  // The job shows what was put back, as a detached run's does.
  if (answer.is_object() && answer.contains("focus_restored")) {
    ai_threads_job_patch(delivery.jobs(), job, {{"focus_restored", answer["focus_restored"]}});
  }
  co_return control::ok_json(answer);
}

// The jobs' ages are told on the delivery's clock, the one their times were read from.
boost::asio::awaitable<DispatchResult> get_run_prompt_status(RunPromptRoutes& routes, RouteCall& call) {
  co_return control::ok_json(answer_of(prompt_job_status(routes.delivery.jobs(), routes.delivery.clock(), call.query)));
}

}  // namespace

json run_prompt_accepted_answer(const std::string& job) {
  return {{"ok", true},
          {"job", job},
          {"state", "accepted"},
          {"background", true},
          {"_hints",
           {{"note",
             "Accepted; the work runs detached (background:true does not keep the user's view: pass focus:false for "
             "that, and the tabs that were in front are put back after the delivery). Poll GET "
             "/ai-threads/run-prompt/status?job=<job> about once a second and stop at terminal:true; `state` names the "
             "phase (picking while the AI picker counts down, picked with type + picked_by, opening, prefilled, "
             "submitted, working, needs_you, done), `result` is the full response once it exists."},
            {"states", ai_job_state_hint()},
            {"related", {"/ai-threads/run-prompt/status", "/ai-threads/tabs", "/ai-threads/wait"}}}}};
}

void install_run_prompt_routes(RunPromptRoutes& routes) {
  control::install_route_handlers({{control::keys::kPostAiThreadsRunPrompt, control::bind_route(&post_run_prompt, routes)},
                                   {control::keys::kGetAiThreadsRunPromptStatus, control::bind_route(&get_run_prompt_status, routes)}});
}

}  // namespace td::ai
