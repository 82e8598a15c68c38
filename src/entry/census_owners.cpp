#include "entry/census_owners.h"

#include "ai/census/thread_routes.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_routes.h"
#include "ai/editor/editor_state.h"
#include "ai/editor/editor_state_routes.h"
#include "ai/labels/label_routes.h"
#include "ai/mirror/agent_tool_routes.h"
#include "ai/mirror/agent_tools.h"
#include "ai/mirror/dom_event_routes.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/event_drain.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/reconnect_watcher.h"
#include "ai/mirror/sweeper.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/thread_tasks.h"
#include "ai/mirror/webview_follow.h"
#include "ai/tabs/close_routes.h"
#include "ai/tabs/focus_routes.h"
#include "ai/tabs/thread_inspection.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/port_config.h"
#include "core/ai/thread_cache.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_ports.h"
#include "entry/claude_owners.h"
#include "entry/codex_owners.h"
#include "entry/extension_owners.h"
#include "entry/inject_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"

namespace td::entry {

const std::shared_ptr<ai::CtxRoutes>& program_ctx_routes() {
  // Never freed: tasks of the pool may still record into it while the process's statics go away.
  static const std::shared_ptr<ai::CtxRoutes>* const routes =
      new std::shared_ptr<ai::CtxRoutes>(std::make_shared<ai::CtxRoutes>());
  return *routes;
}

const std::shared_ptr<ai::TabActions>& program_tab_actions() {
  // Never freed: tasks of the pool may still note in it while the process's statics go away.
  static const std::shared_ptr<ai::TabActions>* const actions =
      new std::shared_ptr<ai::TabActions>(std::make_shared<ai::TabActions>());
  return *actions;
}

const ai::CensusRun& program_census_run() {
  // The program has one census; made on first use, never freed: tasks of the pool may still run
  // it while the process's statics go away at exit.
  static const ai::CensusRun* const census = [] {
    base::Clock& clock = base::system_clock();
    const webview::FrameBus frames = program_frame_bus();
    const ai::SessionScriptRunner scripts = program_session_scripts();
    const ai::ExtensionClient extension = program_extension_client();
    // The program's ports are read when it runs: the start settles them before anything asks.
    // Its stored names and drafts are the configuration folder's files the names' routes write; the
    // activity words, resume pins, Kimi lookups, wiki notes, staged labels and the workspace caches
    // are the process's, which the hooks, the resumes, the label routes, the wiki side and the other
    // readers of the workspace's conversations share; so is the switch the front door turns on.
    return new ai::CensusRun{
        .run = [&clock, frames, scripts, extension, &cache = ai::process_thread_cache(),
                &memory = ai::process_census_memory(), files = ai::ThreadStoreFiles{base::config_dir()},
                &activity = ai::process_thread_activity(), &shared = ai::process_shared_stores(),
                &kimi_sids = ai::process_kimi_sids(), &wiki = ai::process_wiki_thread_stores(),
                &staged = ai::process_staged_labels(), &disk_sessions = ai::process_disk_sessions(),
                &roster = ai::process_mention_roster(),
                &codex_seeded = ai::process_codex_keybinding_seeded(),
                &power = ai::process_ai_threads_switch(),
                routes = program_ctx_routes()](ai::CensusContext context, ai::CensusLimits limits) {
          return ai::program_census({.clock = clock,
                                     .frames = frames,
                                     .scripts = scripts,
                                     .extension = extension,
                                     .cache = cache,
                                     .memory = memory,
                                     .ports = base::get_runtime_ports(),
                                     .files = files,
                                     .activity = activity,
                                     .shared = shared,
                                     .kimi_sids = kimi_sids,
                                     .wiki = wiki,
                                     .staged = staged,
                                     .disk_sessions = disk_sessions,
                                     .roster = roster,
                                     .codex_seeded = codex_seeded,
                                     .ctx_routes = *routes,
                                     .power = power},
                                    context, limits);
        }};
  }();
  return *census;
}

const ai::CensusRefreshSource& program_census_refresh() {
  // The program has one census refresh, on its one census; made on first use, never freed.
  static const ai::CensusRefreshSource* const refresh = new ai::CensusRefreshSource(ai::census_refresh_of(program_census_run(), ai::process_thread_cache()));
  return *refresh;
}

namespace {

ai::CensusSweep& census_sweep() {
  // The program has one census sweep; made on first use, never freed.
  // Its probe reads the tab strip over the delivery's frame bus.
  static auto& sweep = *new ai::CensusSweep({.clock = base::system_clock(), .cache = delivery_owner().thread_cache(), .frames = delivery_owner().frames(),
                                             .census = program_census_run()});
  return sweep;
}

ai::AgentTools& agent_tools() {
  // The program has one agent-tools owner; made on first use, never freed.
  static auto& tools = *new ai::AgentTools({.clock = base::system_clock(),
                                           .runner = workspace_owners().runner,
                                           .exec = program_work_user_exec(),
                                           .editor_route = program_editor_route()});
  return tools;
}

ai::DomIntake& dom_intake() {
  // The program has one DOM intake, shared by the drain; made on first use, never freed.
  static auto& intake = *new ai::DomIntake(
      {.clock = base::system_clock(),
       .cache = ai::process_thread_cache(),
       .refresh = program_census_refresh(),
       .frames = program_frame_bus()});
  return intake;
}

ai::EventDrain& event_drain() {
  // The program has one event drain; made on first use, never freed.
  static auto& drain =
      *new ai::EventDrain({.clock = base::system_clock(), .intake = dom_intake(), .frames = program_frame_bus()});
  return drain;
}

ai::WebviewFollow& webview_follow() {
  // The program has one web-view follower; made on first use, never freed.
  static auto& follow = *new ai::WebviewFollow({.clock = base::system_clock(), .cache = delivery_owner().thread_cache(), .scripts = program_session_scripts()});
  return follow;
}

ai::TabsStream& tabs_stream() {
  // The program has one table of page jobs, owned for the tabs stream; never freed.
  static auto& page_jobs = *new ai::PageJobs(
      {.clock = base::system_clock(), .frames = program_frame_bus(), .extension = program_extension_client()});
  const ai::Delivery& delivery = delivery_owner();
  // The program has one Kimi restore, owned for the tabs stream; never freed. It brings the Kimi
  // tabs forward over the delivery's frame bus and extension client.
  static auto& kimi_restore = *new ai::KimiRestore(
      {.clock = base::system_clock(), .frames = delivery.frames(), .extension = delivery.extension(),
       .census = program_census_run(), .tab_actions = program_tab_actions()});
  // The program has one tabs stream; made on first use, never freed.
  static auto& stream = *new ai::TabsStream({.clock = base::system_clock(),
                                             .page_jobs = page_jobs,
                                             .kimi_restore = kimi_restore,
                                             .follow = webview_follow(),
                                             .intake = dom_intake(),
                                             .switches = recovery_switches(),
                                             .tab_actions = program_tab_actions(),
                                             .frames = program_frame_bus(),
                                             .extension = program_extension_client(),
                                             .editor_route = program_editor_route()});
  return stream;
}

ai::ReconnectWatch& reconnect_watch() {
  // Nothing in this build can reload the editor pane: a request for one is only logged.
  // The program has one reconnect watch; made on first use, never freed.
  static auto& watch = *new ai::ReconnectWatch({.clock = base::system_clock(), .cache = delivery_owner().thread_cache(),
                                                .stream_change = ai::ai_tabs_mirror_state_change,
                                                .frames = program_frame_bus()});
  return watch;
}

}  // namespace

void install_census_owners() {
  // Never destroyed: the task pool's threads may still be in one of them while the process ends.
  ClaudeOwners& claude = claude_owners();
  // The program has one demo driver, bound to its routes once; never freed.
  static auto& demo = *new ai::demo::DemoDriver({.calls = ai::demo::program_demo_calls(claude.panel),
                                                 .clock = base::system_clock(),
                                                 .panel = claude.panel,
                                                 .chats = claude.chats});
  ai::demo::install_demo_routes(demo);
  // The walk, the inspection, the label and the focus routes click and read over the delivery's
  // frame bus and ask its extension client.
  const ai::Delivery& delivery = delivery_owner();
  // The program has one thread inspection, bound to its routes once; never freed.
  static auto& inspection = *new ai::ThreadInspection({.open_devtools = ai::open_main_devtools,
                                                       .clock = base::system_clock(), .cache = delivery.thread_cache(),
                                                       .frames = delivery.frames(),
                                                       .extension = delivery.extension(),
                                                       .census = program_census_run(),
                                                       .ctx_routes = delivery.ctx_routes(),
                                                       .aliases = delivery.sid_aliases(),
                                                       .tab_actions = program_tab_actions()});
  ai::install_thread_inspection_routes(inspection);
  // The program has one editor-state owner, bound to its routes once; never freed.
  static auto& editor_state = *new ai::EditorState(
      {.sources = ai::program_editor_state_sources(delivery.frames(), delivery.extension(), delivery.scripts(),
                                                   program_editor_route()),
       .clock = base::system_clock()});
  ai::install_editor_state_routes(editor_state);
  // The program has one owner of the thread routes, bound once; never freed.
  static auto& thread_routes =
      *new ai::ThreadRoutes(
          {.probe = workspace::wsl_exec_velk,
           .clock = base::system_clock(),
           .poll_clock = base::system_clock(),
           .jobs = delivery_owner().jobs(),
           .cache = delivery.thread_cache(),
           .census = program_census_run(),
           .frames = program_frame_bus()});
  ai::install_thread_routes(thread_routes);
  // The program has one owner of the label routes, bound once; never freed.
  static auto& label_routes = *new ai::LabelRoutes({.clock = base::system_clock(),
                                                    .wiki = claude.wiki,
                                                    .frames = delivery.frames(),
                                                    .extension = delivery.extension(),
                                                    .census = program_census_run(),
                                                    .refresh = program_census_refresh(),
                                                    .scripts = delivery.scripts(),
                                                    .tab_actions = program_tab_actions()});
  ai::install_label_routes(label_routes);
  // The program has one owner of the focus routes, bound once; never freed.
  static auto& focus_routes = *new ai::FocusRoutes(
      {.clock = base::system_clock(),
       .frames = delivery.frames(),
       .extension = delivery.extension(),
       .census = program_census_run(),
       .refresh = program_census_refresh(),
       .aliases = delivery.sid_aliases(),
       .tab_actions = program_tab_actions()});
  ai::install_focus_routes(focus_routes);
  // The program has one owner of the close routes, bound once; never freed.
  static auto& close_routes = *new ai::CloseRoutes({.clock = base::system_clock(),
                                                    .cache = ai::process_thread_cache(),
                                                    .census = program_census_run(),
                                                    .refresh = program_census_refresh(),
                                                    .terminal_command = ai::terminal_commands_on(program_editor_route()),
                                                    .frames = program_frame_bus(),
                                                    .extension = delivery.extension()});
  ai::install_close_routes(close_routes);
  ai::install_dom_event_routes(dom_intake());
  (void)census_sweep();
  (void)reconnect_watch();
  (void)event_drain();
  (void)tabs_stream();
  ai::install_agent_tool_routes(agent_tools());
}

std::function<void()> census_sweep_start() {
  return [] { census_sweep().spawn(); };
}

std::function<void()> reconnect_watch_start() {
  return [] { reconnect_watch().spawn(); };
}

std::function<void(const shell::AppHandle&)> thread_tasks_start() {
  return [](const shell::AppHandle& app) {
    ai::run_thread_tasks(
        app, {.follow = webview_follow(), .drain = event_drain(), .tabs = tabs_stream(), .tools = agent_tools()});
  };
}

}  // namespace td::entry
