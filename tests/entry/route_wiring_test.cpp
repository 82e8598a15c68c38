#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ai/inject/delivery.h"
#include "ai/jobs/run_prompt.h"
#include "ai/pages/chat_contexts.h"
#include "base/slot.h"
#include "core/bridge/bridge.h"
#include "control/control_start.h"
#include "control/dispatcher.h"
#include "control/dispatch_harness.h"
#include "core/ai/job_state/job_table.h"
#include "entry/build_modules.h"
#include "entry/census_owners.h"
#include "entry/inject_owners.h"
#include "entry/services.h"
#include "entry/threads_owners.h"
#include "setup/cascade/step_runner.h"
#include "core/setup/store/step_list.h"
#include "core/updater/updater.h"
#include "core/workspace/exec/management_command.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "webview/eval/frame_eval.h"

namespace td::entry {
namespace {

void install_services_once() {
  static const bool installed = (install_services(), true);
  (void)installed;
}

std::string route_name(const control::Route& route) {
  if (route.every_method) return fmt::format("* {}*", route.path);
  return fmt::format("{} {}{}", control::method_name(route.method), route.path, route.prefix ? "*" : "");
}

// What the production wiring leaves behind every route of the table: a route whose module is in
// this build has its handler, unless its feature says its routes are still to come; and a feature
// that says so has none, or the mark is out of date. A route nobody installs, or one installed
// under a key its row does not use, shows here by name.
TEST(RouteWiring, EveryRouteOfABuiltFeatureHasItsHandlerOnceTheServicesAreInstalled) {
  install_services_once();

  std::map<std::string_view, bool> in_build;
  for (const base::ModuleInfo& module : build_modules()) in_build[module.name] = module.in_this_build;

  std::vector<std::string> unserved;
  std::vector<std::string> served_though_pending;
  for (const control::Route& route : control::control_routes().routes()) {
    const auto module = in_build.find(route.feature->module);
    ASSERT_NE(module, in_build.end()) << route_name(route) << ": no module " << route.feature->module;
    if (!module->second) continue;
    const bool served = route.handler.load() != nullptr;
    if (!served && !route.feature->pending) unserved.push_back(route_name(route));
    if (served && route.feature->pending) served_though_pending.push_back(route_name(route));
  }
  EXPECT_TRUE(unserved.empty()) << unserved.size() << " routes of modules in this build have no handler: "
                                << fmt::format("{}", fmt::join(unserved, ", "));
  EXPECT_TRUE(served_though_pending.empty()) << "served, though their feature is marked pending: "
                                             << fmt::format("{}", fmt::join(served_though_pending, ", "));
}

// Run-prompt's `new: true` finds one road per agent type the program opens threads for; no type
// depends on the order of the wiring lines.
TEST(RouteWiring, RunPromptHasOneNewThreadRoadPerAgentType) {
  install_services_once();
  std::vector<std::string> types;
  for (const auto& [type, road] : run_prompt_new_threads().roads) {
    EXPECT_TRUE(road) << type;
    types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"antigravity", "claude", "codex", "kimi"}));
}

// The AI engine's libraries reach the ones above them only through slots the wiring fills: none of
// the module's slots still answers "not available in this build" once the services are installed.
TEST(SlotWiring, NoSlotOfTheAiEngineIsLeftUnavailable) {
  install_services_once();
  std::vector<std::string> unavailable;
  for (const base::SlotListing& slot : base::listed_slots()) {
    if (slot.module == "ai" && slot.state().answers_unavailable()) unavailable.emplace_back(slot.name);
  }
  EXPECT_TRUE(unavailable.empty()) << fmt::format("{}", fmt::join(unavailable, ", "));
}

// The parts of the modules above that the wiring alone puts into the lower modules' slots, each
// whole: the control API's application, the updater's engine, the bridge app's client and set-up's
// step bodies, one for every step of the list; and the frame bus's evaluator the owners are handed.
TEST(SlotWiring, TheLowerModulesReachTheirPartsOnceTheServicesAreInstalled) {
  install_services_once();
  EXPECT_FALSE(control::control_app().answers_unavailable());
  EXPECT_NE(control::control_app().get()->app, nullptr);
  EXPECT_NE(program_frame_bus().evaluate, nullptr);
  EXPECT_FALSE(updater::engine().answers_unavailable());
  EXPECT_FALSE(bridge::bridge_client().answers_unavailable());
  EXPECT_FALSE(setup::step_bodies().answers_unavailable());
  const auto bodies = setup::step_bodies().get();
  for (const setup::StepDef& def : setup::all_step_defs()) {
    const auto body = bodies->steps.find(def.id);
    EXPECT_TRUE(body != bodies->steps.end() && body->second) << def.id;
  }
  EXPECT_TRUE(bodies->sample_prompt);
}

// The workspace's owners hold the program's one management runner, the one its module made and
// the exec functions every module calls run on (nothing can put another in their place).
TEST(RunnerWiring, TheOwnersAndTheExecFunctionsRunOnTheProgramsOneRunner) {
  install_services_once();
  EXPECT_EQ(&workspace_owners().runner, &workspace::program_runner());
}

// The program keeps one table of prompt jobs: a hook event posted to the program's route moves the
// job the program's delivery opened, and the status and tab reads report it from that same table.
// The event is counted in the delivery's thread cache, which the settings' hook status reads.
TEST(JobTableWiring, AHookEventMovesTheJobTheProgramsDeliveryOpened) {
  install_services_once();
  test::DispatchHarness harness;
  ai::Delivery& delivery = delivery_owner();
  const std::string job = "wiring-job";
  ai::ai_job_open(delivery.jobs(), delivery.clock(), job, {{"new", true}, {"type", "claude"}, {"prompt", "hi"}});
  ai::ai_threads_job_patch(delivery.jobs(), job, {{"mode", "tab"}, {"state", "submitted"}, {"sid", "wiring-sid"}});

  const std::uint64_t counted = ai::ai_threads_hook_count(delivery.thread_cache());
  const nlohmann::json event = {{"hook", "Stop"}, {"ai", "claude"}, {"payload", R"({"session_id":"wiring-sid"})"}};
  const test::Reply posted = harness.send("POST", "/ai-threads/hook-event", event.dump());
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.json()["ok"], true);
  EXPECT_EQ(ai::ai_threads_hook_count(delivery.thread_cache()), counted + 1);
  ASSERT_TRUE(ai::ai_threads_hook_last(delivery.thread_cache()));
  EXPECT_EQ(ai::ai_threads_hook_last(delivery.thread_cache())->body, event);

  const std::optional<nlohmann::json> moved = ai::ai_threads_backend_job(delivery.jobs(), job);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ((*moved)["state"], "done");
  EXPECT_EQ((*moved)["activity"], "idle");
  EXPECT_EQ(harness.get("/ai-threads/run-prompt/status?job=wiring-job").json()["state"], "done");
  const nlohmann::json tabs = harness.get("/ai-threads/tabs").json();
  bool listed = false;
  for (const nlohmann::json& row : tabs["backend_jobs"]) {
    listed = listed || (row.value("job", "") == job && row.value("state", "") == "done");
  }
  EXPECT_TRUE(listed) << tabs.dump();
}

// The program keeps one store of the chat boxes' frames: the one its census is made on records into
// is the one its delivery types by, so a frame recorded through the census's store is the frame the
// delivery goes straight to.
TEST(CtxRouteWiring, TheDeliveryTypesByTheStoreTheProgramsCensusRecordsInto) {
  install_services_once();
  const ai::Delivery& delivery = delivery_owner();
  EXPECT_EQ(&delivery.ctx_routes(), program_ctx_routes().get());
  program_ctx_routes()->record("wiring-webview", {"framebus", 41});
  ASSERT_TRUE(ai::ai_threads_webview_frame_known(delivery.ctx_routes(), "wiring-webview"));
  EXPECT_EQ(delivery.ctx_routes().find("wiring-webview")->context, 41);
}

// The program keeps one record of its own tab actions: the delivery notes in the record the
// program's tab keeper is handed, so a tab its roads bring forward stands the keeper down.
TEST(TabActionWiring, TheDeliveryNotesInTheRecordTheProgramsTabKeeperReads) {
  install_services_once();
  const ai::Delivery& delivery = delivery_owner();
  EXPECT_EQ(&delivery.tab_actions(), program_tab_actions().get());
  const std::uint64_t before = program_tab_actions()->last_ms();
  delivery.tab_actions().note(delivery.clock());
  EXPECT_GE(program_tab_actions()->last_ms(), before);
  EXPECT_GT(program_tab_actions()->last_ms(), 0u);
}

// A focus through the program's own route is noted in that same record.
TEST(TabActionWiring, AFocusThroughTheProgramsRouteIsNotedInTheProgramsRecord) {
  install_services_once();
  test::DispatchHarness harness;
  const std::uint64_t before = delivery_owner().clock().unix_ms();
  const test::Reply reply = harness.send("POST", "/ai-threads/focus", R"({"tid":"g0t0","label":"wiring"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GE(program_tab_actions()->last_ms(), before);
}

// The program's frame bus counts the limits of its gated runs on the program's clock, and the
// program's prompt jobs pin their tabs and write their staged names and tags into the stores the
// program's census reads them back from.
TEST(BoundaryWiring, TheBusClockAndTheJobTablesStoresAreTheProgramsOwn) {
  install_services_once();
  EXPECT_EQ(program_frame_bus().clock, &base::system_clock());
  EXPECT_EQ(delivery_owner().frames().clock, &base::system_clock());

  ai::Delivery& delivery = delivery_owner();
  EXPECT_EQ(&delivery.jobs().value.pins, &ai::process_shared_stores());
  EXPECT_EQ(delivery.jobs().value.labels.folder, base::config_dir());
  const std::string job = "wiring-pin-job";
  ai::ai_job_open(delivery.jobs(), delivery.clock(), job, {{"new", true}, {"type", "claude"}});
  ai::ai_threads_job_patch(delivery.jobs(), job, {{"sid", "wiring-pin-sid"}, {"res", "wiring-pin-res"}});
  const std::optional<ai::ResumePin> pin = ai::ai_threads_resumed_tab("wiring-pin-res");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->sid, "wiring-pin-sid");
}

}  // namespace
}  // namespace td::entry
