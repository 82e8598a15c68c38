#pragma once

#include <initializer_list>
#include <string_view>

#include "control/route_table.h"

// The one list of route families. Each family registers its rows from its own source file in
// this folder; a row registered without a handler answers that its feature is not available in
// this build until the owning subsystem installs the handler (install_route_handler) or the
// family's file passes it here.

namespace td::control::routes {

struct Row {
  Method method;
  std::string_view path;
};

// Exact-path rows of one feature, without handlers yet.
void add_rows(RouteTable& table, const Feature& feature, std::initializer_list<Row> rows);

// Every family below, in this order.
void register_all_routes(RouteTable& table);

// The machine-readable route manifest, GET /_manifest.
void register_manifest_route(RouteTable& table);
// Liveness, the running build, the debugging port, the console and the log tail.
void register_health_routes(RouteTable& table);
// The loopback ports in force, the live port map, the free-port check and saving ports.
void register_port_routes(RouteTable& table);
// The pages held in the program, the icon, the window pages and the page build's files.
void register_static_page_routes(RouteTable& table);
// The Doctor, the named diagnostics, system-care conditions and problem reports.
void register_doctor_routes(RouteTable& table);
// Restarting the application and the reverse proxy, dictation and the web view's GPU report.
void register_app_control_routes(RouteTable& table);
// The companion bridge app: its health, discovery, settings, permissions and verbs.
void register_bridge_routes(RouteTable& table);
// The retired direct API folded into the control API, and shell commands in the workspace.
void register_direct_api_routes(RouteTable& table);
// Listing AI threads, their settings and the waiting read of the thread tree.
void register_ai_thread_list_routes(RouteTable& table);
// Prompt jobs: handing a prompt to an AI conversation and following its delivery.
void register_prompt_job_routes(RouteTable& table);
// Prompt injection into threads, answers to question cards and wiki issue notifications.
void register_prompt_injection_routes(RouteTable& table);
// Agent lifecycle hook events and the DOM events of the in-page listeners.
void register_thread_event_routes(RouteTable& table);
// Inspecting one thread's tab and walking every tab.
void register_thread_inspection_routes(RouteTable& table);
// The workspace's lifecycle and readers under their historic container paths.
void register_container_routes(RouteTable& table);
// New AI threads, terminal threads and the answer of the AI picker.
void register_new_thread_routes(RouteTable& table);
// Closing, focusing, reordering and resuming AI threads.
void register_thread_action_routes(RouteTable& table);
// Names and tags of AI threads.
void register_thread_name_routes(RouteTable& table);
// Wiki repository links of AI threads.
void register_repo_link_routes(RouteTable& table);
// Installing agent tools, the tool report and the conversation history.
void register_agent_tool_routes(RouteTable& table);
// The Claude Code panel: its status, conversations and opening it.
void register_claude_panel_routes(RouteTable& table);
// Typing and sending prompts into the Claude Code panel.
void register_claude_delivery_routes(RouteTable& table);
// Housekeeping of Claude conversation tabs.
void register_claude_tab_routes(RouteTable& table);
// Claude sign-in state, the sign-in buttons and the stored credentials.
void register_claude_signin_routes(RouteTable& table);
// The editor state machine and the reflection of editor settings.
void register_editor_state_routes(RouteTable& table);
// Claude's command-line sign-in and the OAuth callback.
void register_claude_cli_signin_routes(RouteTable& table);
// The editor layout: tabs, panels, splits, forwarded to the layout API.
void register_layout_routes(RouteTable& table);
// Commands in the workspace, its health and the editor's settings.
void register_workspace_command_routes(RouteTable& table);
// Consent to image migration and the application's and editor's updates.
void register_update_routes(RouteTable& table);
// The dock command wire, the dock and the title-bar widgets.
void register_dock_routes(RouteTable& table);
// The workspace machine's status, the wedge probe and the wake watcher.
void register_machine_status_routes(RouteTable& table);
// Project workspaces (benches).
void register_bench_routes(RouteTable& table);
// Set-up state, flags and the triggers of set-up steps.
void register_setup_state_routes(RouteTable& table);
// The set-up panel, the virgin reset and the countdown.
void register_setup_panel_routes(RouteTable& table);
// System care actions, reboot, log-out and restart of the application.
void register_system_routes(RouteTable& table);
// Host set-up, start at login, the GPU preference and port-forward hints.
void register_host_setup_routes(RouteTable& table);
// The cloud session, the auth proxy and the user's profile.
void register_cloud_session_routes(RouteTable& table);
// Permission prompts of the companion bridge.
void register_permission_routes(RouteTable& table);
// Evaluating script in the application's pages and the editor's frames.
void register_eval_routes(RouteTable& table);
// Synthetic clicks, the AI cursor and the web inspector.
void register_input_routes(RouteTable& table);
// Editor commands, reloading the editor and injecting files into the workspace.
void register_editor_command_routes(RouteTable& table);
// Opening URLs in a browser of the desktop and the browser picker.
void register_open_url_routes(RouteTable& table);
// Whether a page may be embedded, and the web-view and wiki proxies.
void register_embed_proxy_routes(RouteTable& table);
// URL-routing preferences and browser profiles.
void register_url_routing_routes(RouteTable& table);
// The UI command bus, toasts and the application's windows.
void register_ui_bus_routes(RouteTable& table);
// Web views, panes and panels of the application.
void register_webview_pane_routes(RouteTable& table);
// Standalone browser windows.
void register_browser_window_routes(RouteTable& table);
// Screenshots, viewport capture, native recording and the annotate tool.
void register_capture_routes(RouteTable& table);
// The test harness's routes and the developers' probes.
void register_test_routes(RouteTable& table);

}  // namespace td::control::routes
