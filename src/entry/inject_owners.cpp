#include "entry/inject_owners.h"

#include "ai/inject/card_answers.h"
#include "ai/inject/delivery.h"
#include "ai/jobs/hook_event_routes.h"
#include "ai/jobs/inject_routes.h"
#include "ai/jobs/picker_routes.h"
#include "ai/jobs/run_prompt_routes.h"
#include "agents/harness/oracle.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/port_config.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/extension_ports.h"
#include "entry/census_owners.h"
#include "entry/extension_owners.h"
#include "entry/modules_owners.h"
#include "entry/setup_owners.h"
#include "entry/threads_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"

namespace td::entry {

ai::Delivery& delivery_owner() {
  // Made with new and never destroyed: a task of the pool may still type through it while the
  // process's statics go away at exit.
  // The program has one delivery, shared by every route that types; never freed.
  // The census it reads the chat boxes from is the program's, over the same frame bus and on the
  // same clock.
  base::Clock& clock = base::system_clock();
  const webview::FrameBus frames = program_frame_bus();
  // Its transcript scans and conversation listings, and its census's, run in the workspace, as the
  // work user.
  const ai::SessionScriptRunner scripts = program_session_scripts();
  // Its requests to the editor extension, and its census's, go to the live port and to the
  // program's one peers.
  const ai::ExtensionClient extension = program_extension_client();
  // The AI picker's default follows the sign-in verdicts of the program's agent harness.
  const ai::SignedInAisSource signed_in{
      .read = [&memory = harness_memory()] { return agents::harness::signed_in_ais(memory); }};
  // The sids that replaced one another are the process's one map, which the hooks record into and
  // every other lookup reads; the conversations on disk are the list the census keeps, and the chat
  // boxes' frames the store the census records into.
  // The program's one table of prompt jobs, never freed like the delivery that hands it on. Its
  // jobs' tab pins and staged names and tags go to the stores the program's census reads them from.
  static base::Guarded<ai::JobTable>* const jobs = new base::Guarded<ai::JobTable>{
      .value = ai::JobTable(ai::process_shared_stores(), ai::ThreadStoreFiles{base::config_dir()})};
  static ai::Delivery* const delivery = new ai::Delivery({.clock = clock,
                                                          .frames = frames,
                                                          .census = program_census_run(),
                                                          .refresh = program_census_refresh(),
                                                          .jobs = *jobs,
                                                          .scripts = scripts,
                                                          .thread_cache = ai::process_thread_cache(),
                                                          .extension = extension,
                                                          .signed_in = signed_in,
                                                          .sid_aliases = ai::process_sid_aliases(),
                                                          .disk_sessions = ai::process_disk_sessions(),
                                                          .wake = workspace::process_editor_wake(),
                                                          .ctx_routes = program_ctx_routes(),
                                                          .tab_actions = program_tab_actions()});
  return *delivery;
}

void install_inject_owners() {
  // Every owner that reads or moves the prompt jobs is handed the delivery's table.
  ai::Delivery* const delivery = &delivery_owner();
  // Made with new and never destroyed: tasks of the pool may still reach them while the process's
  // statics go away at exit.
  // The program has one owner of the card answers, bound once; never freed. It brings a card's tab
  // forward over the delivery's frame bus and extension client.
  static ai::CardAnswers* const answers = new ai::CardAnswers({.clock = base::system_clock(),
                                                               .jobs = delivery->jobs(),
                                                               .frames = delivery->frames(),
                                                               .extension = delivery->extension(),
                                                               .census = program_census_run(),
                                                               .tab_actions = program_tab_actions()});
  ai::install_answer_routes(*answers);
  // The shell page's answers to the picks go to the picks of the program's one delivery.
  ai::install_picker_routes(*delivery);
  // The program has one inject route owner, bound once; never freed. Its Antigravity road types
  // through the program's new-thread owner.
  static ai::InjectRoute* const inject =
      new ai::InjectRoute(
          {.delivery = *delivery,
           .antigravity = program_antigravity_deliver,
           .editor_route = program_editor_route(),
           .wake_editor = program_wake_editor});
  ai::install_inject_routes(*inject);
  // Run-prompt's new threads go by the table of roads, one per agent type; a job of a type without
  // one is finished in the delivery's table on its clock.
  auto open_new = [delivery, &table = run_prompt_new_threads()](ai::RunPromptRequest request, std::string type) {
    return ai::open_new_thread_in(delivery->jobs(), delivery->clock(), table, std::move(request), std::move(type));
  };
  // The program has one run-prompt route owner, bound once; never freed.
  static ai::RunPromptRoutes* const run_prompt = new ai::RunPromptRoutes{
      .delivery = *delivery, .open_new = open_new, .wake_editor = program_wake_editor};
  ai::install_run_prompt_routes(*run_prompt);
  // The agents' hooks move the prompt jobs the delivery parked, and start no census while it types.
  // The program has one owner of the hook events, bound once; never freed.
  static ai::HookEvents* const hook_events =
      new ai::HookEvents({.clock = base::system_clock(),
                          .jobs = delivery->jobs(),
                          .delivery_lock = delivery->inject_lock(),
                          .telemetry = setup_owners().telemetry,
                          .cache = delivery->thread_cache(),
                          .refresh = program_census_refresh()});
  ai::install_prompt_jobs(*hook_events);
}

}  // namespace td::entry
