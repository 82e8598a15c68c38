#include "entry/inject_owners.h"

#include "ai/inject/card_answers.h"
#include "ai/inject/delivery.h"
#include "ai/jobs/hook_event_routes.h"
#include "ai/jobs/inject_routes.h"
#include "ai/jobs/run_prompt_routes.h"
#include "base/clock.h"

namespace td::entry {

void install_inject_owners() {
  // Made with new and never destroyed: tasks of the pool may still reach them while the process's
  // statics go away at exit.
  static ai::CardAnswers* const answers = new ai::CardAnswers({.clock = base::system_clock()});
  ai::install_answer_routes(*answers);
  static ai::Delivery* const delivery =
      new ai::Delivery({.clock = base::system_clock(), .census = ai::CensusRun{}});
  // The new-thread roads and the other typing callers above the delivery's library reach it here.
  ai::set_program_delivery(*delivery);
  static ai::InjectRoute* const inject = new ai::InjectRoute({.delivery = *delivery});
  ai::install_inject_routes(*inject);
  static ai::RunPromptRoutes* const run_prompt = new ai::RunPromptRoutes{.delivery = *delivery};
  ai::install_run_prompt_routes(*run_prompt);
  // The agents' hooks move the prompt jobs the delivery parked.
  static ai::HookEvents* const hook_events = new ai::HookEvents({.clock = base::system_clock()});
  ai::install_prompt_jobs(*hook_events);
}

}  // namespace td::entry
