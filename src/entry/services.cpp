#include "entry/services.h"

#include <functional>
#include <optional>

#include "core/agents/agents.h"
#include "core/ai/ai.h"
#include "core/ai/app_events.h"
#include "ai/census/census_refresh.h"
#include "ai/census/census.h"
#include "ai/census/thread_routes.h"
#include "ai/claude/claude_chat_routes.h"
#include "ai/claude/claude_cli_signin_routes.h"
#include "ai/claude/claude_credential_routes.h"
#include "ai/claude/claude_delivery_routes.h"
#include "ai/claude/claude_open_highlight.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_panel_routes.h"
#include "ai/claude/claude_sample_routes.h"
#include "ai/claude/claude_session_routes.h"
#include "ai/claude/claude_signin_routes.h"
#include "ai/claude/claude_tab_actions.h"
#include "core/ai/claude_auth_live.h"
#include "ai/demo/demo_routes.h"
#include "ai/editor/editor_state_routes.h"
#include "ai/history/history_listing.h"
#include "ai/history/history_routes.h"
#include "ai/history/resume.h"
#include "ai/inject/card_answers.h"
#include "ai/inject/typist.h"
#include "ai/inject/prompt_audit.h"
#include "core/ai/job_state/ai_labels.h"
#include "core/ai/job_state/hook_sessions.h"
#include "ai/jobs/inject_routes.h"
#include "ai/jobs/run_prompt.h"
#include "ai/jobs/run_prompt_routes.h"
#include "ai/labels/codex_aliases.h"
#include "ai/labels/label_routes.h"
#include "core/ai/launch_layout.h"
#include "ai/mirror/agent_tool_routes.h"
#include "ai/mirror/codex_parked_heal.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/reconnect_watcher.h"
#include "ai/mirror/sweeper.h"
#include "ai/mirror/thread_tasks.h"
#include "ai/tabs/focus_routes.h"
#include "ai/tabs/thread_inspection.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/codex_kimi_thread.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/new_thread_routes.h"
#include "ai/wiki/engine_reach.h"
#include "ai/wiki/issue_monitor.h"
#include "ai/wiki/remote_prompts.h"
#include "ai/wiki/wiki_issue_routes.h"
#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/panic_hook.h"
#include "app/lifecycle/process_state.h"
#include "app/lifecycle/restart_routes.h"
#include "app/window/app_links.h"
#include "app/window/bus_pong_route.h"
#include "app/window/hidden_quiet.h"
#include "app/window/run_parts.h"
#include "app/window/url_policy.h"
#include "base/clock.h"
#include "base/front_hooks.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/port_map.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/link/bridge_link.h"
#include "bridge/supervision/vb_linux.h"
#include "cloud/cloud_service.h"
#include "cloud/gallery.h"
#include "cloud/permissions.h"
#include "cloud/session_routes.h"
#include "cloud/sign_in_intents.h"
#include "cloud/signin_probe.h"
#include "cloud/wslconfig_ledger.h"
#include "control/ai_threads_hints.h"
#include "control/api_starters.h"
#include "control/caller_peers.h"
#include "control/capture_routes.h"
#include "control/control_start.h"
#include "control/direct_api_listener.h"
#include "control/discovery_listener.h"
#include "control/gallery_proxy.h"
#include "control/loopback_preflight.h"
#include "control/test_api.h"
#include "control_ui/file_inject.h"
#include "control_ui/ui_routes.h"
#include "control/ui_command_bus.h"
#include "control/url_opener.h"
#include "core/desktop/desktop.h"
#include "desktop/shell/host_setup.h"
#include "desktop/shell/launch_policy.h"
#include "desktop/shell/pins.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/window_state.h"
#include "desktop/tools/annotate.h"
#include "desktop/tools/clipboard.h"
#include "desktop/tools/dictate.h"
#include "desktop/tools/voice.h"
#include "desktop/tools/hotkey.h"
#include "desktop/tools/routes.h"
#include "core/diagnostics/diagnostics.h"
#include "diagnostics/ops/container_readers.h"
#include "diagnostics/ops/extension_check.h"
#include "diagnostics/ops/pane_memory.h"
#include "diagnostics/ops/runtime_identity.h"
#include "diagnostics/ops/screenshot.h"
#include "entry/census_owners.h"
#include "entry/claude_owners.h"
#include "entry/codex_owners.h"
#include "entry/image_owners.h"
#include "entry/inject_owners.h"
#include "entry/modules_owners.h"
#include "entry/net_owners.h"
#include "entry/setup_owners.h"
#include "entry/sign_in_owners.h"
#include "entry/shell2_owners.h"
#include "entry/threads_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"
#include "health/checks/clock_check.h"
#include "health/checks/doctor_routes.h"
#include "core/health/health.h"
#include "health/recovery/disk_reclaim.h"
#include "health/recovery/watchdog.h"
#include "layout/verbs/layout_verbs.h"
#include "net/peer_access.h"
#include "proxy/server/restart_route.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/step_shots.h"
#include "setup/cascade/virgin_reset.h"
#include "setup/setup_state_routes.h"
#include "setup/steps/bring_up_steps.h"
#include "core/setup/store/derived_state.h"
#include "setup/wslconfig_consent_routes.h"
#include "shell/app_shell.h"
#include "shell/page_files.h"
#include "syscare/system_care.h"
#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"
#include "updater/engine/engine.h"
#include "core/updater/updater.h"
#include "webview/capture/clip_capture.h"
#include "webview/capture/window_capture.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/debug_targets.h"
#include "webview/eval/eval_routes.h"
#include "webview/frames/frame_bus.h"
#include "webview/frames/frame_links.h"
#include "webview/shell_plugins.h"
#include "webview/supervision/supervision.h"
#include "webview/webview_setup.h"
#include "webview/window/front_links.h"
#include "windows/desk/desk.h"
#include "windows/desk/page_commands.h"
#include "windows/desk/panel_views.h"
#include "windows/desk/tbw_windows.h"
#include "core/windows/windows.h"
#include "workspace/code_server/code_server_updates.h"
#include "core/workspace/exec/extension_settings.h"
#include "entry/extension_owners.h"
#include "core/workspace/exec/environment_stamp.h"
#include "core/workspace/exec/route_trust.h"
#include "workspace/image/workspace_import.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/loopback_probe.h"
#include "workspace/network/wiki_service.h"
#include "workspace/ports/port_hint_routes.h"
#include "workspace/ports/port_map.h"
#include "workspace/routes/command_routes.h"
#include "workspace/routes/stats_routes.h"
#include "core/workspace/exec/machine_leader.h"
#include "workspace/runtime/workspace_health.h"
#include "workspace/services/held_children.h"
#include "workspace/services/workspace_relay.h"

namespace td::entry {

void install_helper_run_services() {
  // The annotate tool, its shortcut, the clipboard holder and the chat's voice input; the helper
  // runs of the clipboard are the same program started again.
  desktop::tools().install({
      .start_annotate_hotkeys = [](const shell::AppHandle& app) { annotate_hotkeys().start(app); },
      .annotate_hotkey_status = [] { return desktop::Answer(annotate_hotkeys().status()); },
      .annotate_hotkey_set = [](bool on) { return desktop::Answer(annotate_hotkeys().set(on)); },
      .dictate_toggle =
          [](const shell::AppHandle& app, bool show) {
            return desktop::Answer(desktop::parts::answer_of(setup_owners().dictation.toggle(app, show)));
          },
      .save_annotate_bar = desktop::parts::save_bar_choices,
      .clipboard_helper_main = desktop::parts::clipboard_helper_main,
      .answer_command =
          [](std::string_view name, const nlohmann::json& args, const shell::AppHandle& app) {
            return desktop::parts::answer_tools_command(setup_owners().dictation, name, args, app);
          },
  });
}

void install_services() {
  install_helper_run_services();
  desktop::parts::install_desktop_tool_routes();
  // The work user's connections are trusted only from inside the running workspace machine.
  net::workspace_leader().install(
      {.find = [&peers = workspace_owners().extension_peers] { return workspace::machine_leader(peers.records()); }});
  // A task's escaping exception is a panic of that task, told to telemetry like any other.
  base::task_failure_reporter().install({.report = [](std::string_view task, std::string_view message) {
    app::report_panic(setup_owners().telemetry, task, "<unknown>", message);
  }});
  // Links and programs opened from code below the desktop layer come up in front.
  base::front::front_links().install(
      {.open = webview::open_url_in_front, .activation_token = webview::browser_activation_token});
  // The control API's application is the GTK shell's until a control server puts in its own.
  control::control_app().install({.app = shell::make_app_shell()});
  ai::app_events().install({.emit = ai::emit_to_control_app});
  // The editor route carries no command before the route has given our own machine's identity.
  workspace::route_identity_gate().install({.required = true});
  control::api_starters().install({
      .control_api = [](const control::SharedApp& app,
                        std::uint16_t port) { return control::start_control_server(app, port); },
      .discovery_listener = control::start_discovery_listener,
      .direct_api_listener = control::start_direct_api_listener,
  });
  shell::page_files().install(shell::embedded_page_files());
  webview::shell_plugins().install({
      .full_permissions =
          [] { return std::optional<shell::Plugin>(webview::full_permissions_plugin(webview_owners().frame_bus, base::system_clock())); },
      .process_failed = webview::process_failed_plugin,
  });
  install_workspace_owners();
  // Browsers and links, synthetic input and editor commands of the control API. The pages they
  // reach are the program's, over its frame bus; never destroyed, a request may still be asking.
  static const auto& routing_prefs = *new control::ui::RoutingPrefRoutes{.frames = program_frame_bus()};
  control::ui::install_routing_pref_routes(routing_prefs);
  // Never destroyed, like the fetch turns it hands on: a request may still be fetching through it.
  static const auto& embed = *new control::ui::EmbedRoutes{.fetches = *net_owners().caller_fetches};
  control::ui::install_embed_routes(embed);
  // Never destroyed: a request may still be writing through it while the process ends.
  static const auto& file_inject = *new control::ui::FileInjectRoute(
      {.runner = workspace_owners().runner, .editor_route = program_editor_route()});
  control::ui::install_file_inject_route(file_inject);
  control::ui::install_input_routes();
  static const auto& editor_commands = *new control::ui::EditorCommandRoutes{
      .peers = workspace_owners().extension_peers, .frames = program_frame_bus()};
  control::ui::install_editor_command_routes(editor_commands);
  layout::install_layout_routes(shell2_owners().layout_routes);
  workspace::install_stats_routes();
  // The health routes answer with what the workspace's own probes find.
  health::workspace_health().install(
      {.json = [&runner = workspace_owners().runner] { return workspace::workspace_health_blocking(runner); }});
  syscare::install_system_routes(image_owners().care_host);
  // The launch starts the workspace-machine watchdog and picks up a disk reclaim left running.
  health::recovery().install({
      .start_watchdog =
          [](const shell::AppHandle& app) {
            // Its census is the one the program's delivery keeps.
            health::start_workspace_watchdog_task(app, base::system_clock(), workspace_owners().service_waits,
                                                  workspace_owners().runner, delivery_owner().thread_cache());
          },
      .resume_disk_reclaim = [](const shell::AppHandle&) { image_owners().disk_reclaim.resume_task(); },
  });
  // The runtime record goes to the user's cloud settings; the screenshots, the workspace readers
  // and the pane memory report answer their routes.
  diagnostics::runtime_identity().install({.publish = [](const std::string& version) {
    return diagnostics::publish_runtime_identity_once(version, base::system_clock(), net::HttpClient{});
  }});
  // The shell page's boxes are asked over the program's frame bus.
  diagnostics::screenshots().install({
      .capture = [frames = program_frame_bus()](nlohmann::json body) {
        return diagnostics::screenshot_capture(frames, std::move(body));
      },
      .selector_center = [frames = program_frame_bus()](std::string selector) {
        return diagnostics::shell_selector_center(frames, std::move(selector));
      },
      .flash = diagnostics::screenshot_flash,
      .window_png_b64 = [](std::string hint) { return webview::capture_window_png_b64(std::move(hint)); },
  });
  diagnostics::install_container_routes();
  // The program's pane report reads its web views' frames; made once, never freed.
  diagnostics::install_pane_memory_route(*new diagnostics::PaneMemory(program_frame_bus()));
  workspace::install_relay_routes(workspace::workspace_relay());
  // The bridge app's client asks the workspace for its own ping of the app, and installs, starts
  // and finds the app through its Linux installer and launcher; the /vb routes are the client's.
  bridge::bridge_client().install({
      .is_alive = bridge::is_alive,
      .installed = [] { return bridge::vb_linux::installed(); },
      .installed_version = [] { return bridge::vb_linux::installed_version(); },
      .process_running = [] { return bridge::vb_linux::process_running(); },
      .install_latest = install_bridge_latest,
      .start_hidden = [] { return bridge::vb_linux::start_hidden(base::system_clock()); },
      .check_workspace_direct = bridge::check_workspace_direct,
      .send = [](const std::string& verb, const nlohmann::json& args) {
        return bridge::send_command_timeout(verb, args, std::chrono::milliseconds(5000));
      },
  });
  bridge::install_bridge_routes();
  cloud::install_session_routes();
  // The control API's loopback preflight and the live port map are the workspace's.
  control::loopback_preflight().install({.run = [] { return workspace::run_loopback_probe(base::system_clock()); }});
  base::port_map().install({&workspace::ports_all_detail});
  workspace::install_port_hint_routes();
  install_setup_owners();
  setup::install_wslconfig_consent_routes();
  workspace::held_children().install({.kill = workspace::end_held_children});
  workspace::environment_stamp().install({.refresh = [] {
    return workspace::refresh_distro_env(base::PortConfig::load());
  }});
  workspace::wsl_updates::setup_state_probe().install(
      {.state = []() -> std::optional<std::string> { return setup::derived_setup_state_wsl(base::system_clock()); }});
  {
    // The program has one owner of the evaluation routes, over its frame bus; never freed.
    static auto& eval_routes = *new webview::EvalRoutes{.frames = program_frame_bus()};
    webview::install_eval_routes(eval_routes);
  }
  // The extension client's callers no owner hands the settings yet read the program's one object.
  install_extension_owners();
  install_inject_owners();
  // The updater and the update routes ask the hook registry which turns are running.
  ai::busy_turns().install({.list = [] { return ai::ai_threads_hook_busy(base::system_clock()); }});
  // The prompt audit and the Claude panel's diagnostic evaluation run over the delivery's frames.
  ai::install_prompt_routes(delivery_owner().frames());
  install_census_owners();
  ai::install_claude_sample_routes(base::system_clock(), delivery_owner().frames());
  install_claude_owners();
  install_threads_owners();
  // Made with new and never destroyed: a refresh may still run on the blocking pool at exit.
  static auto& remote_prompts = *new ai::RemotePromptRefresher({.clock = base::system_clock()});
  ai::remote_prompt_refresh().install({.refresh = [](std::uint64_t min_interval_seconds) {
    return remote_prompts.refresh(min_interval_seconds);
  }});
  // Beside its own tasks the sweeper starts the Codex gate watch; the boot repair of dead Codex
  // tabs, which replaces a dead tab without a conversation of its own through the new-tab chord and
  // resumes one that had a conversation, while a fresh read of the history lists Codex
  // conversations; and, once per start, the look for missing required editor extensions.
  ai::sweeper_starters().install({
      .codex_boot_repair = codex_boot_repair_start(),
      .codex_gate_watch = codex_gate_watch_start(),
      .extension_check = start_extension_check,
      .wiki_issues_monitor = [] { claude_owners().wiki_monitor.spawn(); },
      .reconnect_watcher = reconnect_watch_start(),
      .census_sweep = census_sweep_start(),
  });
  // Codex's backend owners; the mirror's parked heal of Codex tabs after an editor start.
  install_codex_owners();
  // The AI-thread background tasks, in their order, once the control API runs.
  ai::thread_tasks().install({.start = thread_tasks_start()});
  // The wiki issue delivery finds a thread's tab through a fresh census and types into the chat
  // frame that shows the thread; the monitor refreshes the thread list after it queued something.
  ai::sid_resolver().install(
      {.resolve = [](std::string sid) {
        return ai::ai_threads_resolve_sid(program_census_run(), delivery_owner().sid_aliases(), std::move(sid));
      }});
  ai::targeted_injector().install(
      {.inject = [](std::optional<std::string> tid, std::string key, std::string text, bool submit,
                    bool allow_focus) -> boost::asio::awaitable<std::expected<nlohmann::json, ai::Refusal>> {
        std::expected<ai::Typing, ai::Refusal> typed = co_await ai::ai_threads_inject_targeted(
            delivery_owner(), std::move(tid), std::move(key), std::move(text), submit, allow_focus);
        if (!typed) co_return std::unexpected(std::move(typed.error()));
        co_return typed->record();
      }});
  ai::census_refresher().install({.refresh = [] {
    return ai::census_refresh(program_census_refresh(), base::system_clock(), std::chrono::milliseconds(0));
  }});
  ai::legacy_name_migration().install({.run = [] { return ai::codex_legacy_aliases_migrate(program_session_scripts()); }});
  // The panes left on an error page are sent back over the program's frame bus; never freed.
  static const auto& window_layer = *new webview::WindowLayerRoutes{.frames = program_frame_bus()};
  webview::install_window_layer_routes(window_layer);
  // The standalone windows' routes and those of the panes' web views; the pages' commands on the
  // main window's page and the tool windows; the API Explorer window; the panel web views over the main
  // window; the standalone windows themselves. The windows' tabs' pages are read over the program's
  // frame bus.
  windows::install_window_routes(program_frame_bus());
  windows::page_commands().install({.answer = windows::answer_page_command, .run = windows::run_page_command});
  windows::api_explorer_window().install({.open = windows::open_api_explorer});
  windows::panel_commands().install({.run = windows::run_panel_command});
  windows::panel_zoom().install(
      {.zoomed_labels = windows::zoomed_panel_labels, .set_fullscreen = windows::set_panel_fullscreen});
  windows::window_events().install(windows::tbw_window_events());
  windows::view_commands().install({.answer = windows::answer_tbw_command, .run = windows::run_tbw_command});
  // A hidden panel web view is parked in the background; the main window's layer keeps the set.
  windows::panel_parking().install({.set_parked = app::hidden_quiet_set_parked, .forget = app::hidden_quiet_forget});
  // The pages' commands and the capability check of the application run. The main window's key
  // handler, window-event handler and UI-bus watchdog are installed by create_td_main_window
  // itself: a main-window hook here would install each of them a second time.
  // Never destroyed: a command's task may still answer while the process exits.
  static const auto* const command_table = new app::CommandTable(
      {.opener = shell2_owners().url_opener,
       .waits = workspace_owners().service_waits,
       .telemetry = setup_owners().telemetry,
       .runner = workspace_owners().runner,
       .sign_in = sign_in_owners().cloud_sign_in,
       .claude_auth = sign_in_owners().claude_auth,
       .offline_log = sign_in_owners().offline_log});
  app::run_parts().install({.invoke_handler = command_table->invoke_handler(shell::make_app_shell()),
                            .capability_check = app::capability_allows});
  // Mail and phone links clicked inside frames open as they do in the main page.
  webview::frame_link_desk().install({
      .scheme_of = app::linux_app_scheme,
      .open_app_link = [app = shell::make_app_shell()](std::string_view link,
                                                           std::string_view scheme) { app::linux_open_app_link(app, link, scheme); },
      .clipboard_png_b64 = {},
      .own_ports = [] { return control::caller_peer_rule().own_ports; },
  });
  app::install_bus_pong_route();
  control::install_ui_command_bus_routes();
  // /ai-threads answers leave the server with advice for the AI callers.
  control::ai_threads_hints().install({.source = control::ai_threads_hint_for});
  // Toasts' windows, the captures and the test API (the dock wire's routes are the modules
  // owners'); the restart routes relaunch through the application.
  control::install_window_routes();
  control::install_capture_routes();
  control::install_test_routes();
  install_shell2_owners();
  install_net_owners();
  proxy::install_restart_route();
  // The launch-time editor layout's Claude tab list, panel, clean-up of empty groups and scratch
  // tabs, and the agents' first-run seed come from the AI engine.
  ai::launch_layout().install({
      .list_claude_tabs = []() -> boost::asio::awaitable<ai::PageAnswer> {
        co_return co_await ai::claude_list_tabs_pub(claude_owners().panel.frames());
      },
      .ensure_claude_open = []() -> boost::asio::awaitable<ai::PageAnswer> {
        co_return co_await ai::claude_ensure_open(claude_owners().panel);
      },
      .close_empty_groups = []() -> boost::asio::awaitable<ai::PageAnswer> {
        const ai::ClaudePanel& panel = claude_owners().panel;
        co_return co_await ai::claude_close_empty_groups(panel.frames(), panel.extension());
      },
      .close_untitled_tabs = []() -> boost::asio::awaitable<ai::PageAnswer> {
        const ai::ClaudePanel& panel = claude_owners().panel;
        co_return co_await ai::claude_close_untitled_tabs(panel.frames(), panel.extension(), panel.clock());
      },
      .first_run_seed =
          [](std::string ai) { return ai::ai_first_run_seed(program_editor_route(), std::move(ai)); },
  });
  // Set-up's step shots picture the main web view, and the editor frame where the engine can.
  setup::shot_captures().install({
      .window_png = [](std::string filter, std::filesystem::path path) {
        return webview::capture_window_png(std::move(filter), std::move(path));
      },
      .editor_frame_png = [](std::string filter, std::filesystem::path path)
          -> boost::asio::awaitable<std::expected<setup::ShotCaptures::Size, std::string>> {
        auto clip = co_await webview::capture_clip_png(std::move(filter), std::string(), std::move(path));
        if (!clip) co_return std::unexpected(clip.error());
        co_return setup::ShotCaptures::Size{clip->width, clip->height};
      },
  });
  // Telemetry reads the public release manifest from the wiki setting; problem reports and the
  // web view's GPU report answer their routes.
  telemetry::release_manifest_host().install({.base = [] { return workspace::wiki_service().base_url; }});
  telemetry::problem_reporter().install(
      {.file = std::bind_front(&telemetry::report::file_problem_report, std::cref(base::system_clock()))});
  telemetry::report::install_report_routes();
  install_modules_owners();
}

}  // namespace td::entry
