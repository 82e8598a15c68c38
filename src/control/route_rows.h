#pragma once

#include <initializer_list>
#include <string_view>

#include "control/features.h"
#include "control/route_keys.h"
#include "control/route_table.h"

// How the control API's routes are written down: one source file per category of the API
// explorer, its rows in the explorer's order, each with the feature that owns it, its catalogue
// line and, for the routes served in this module or by a module this one links, its handler. A
// route whose handler another module installs is named by its shared key (route_keys.h), in its
// row and in that module's install_route_handlers call alike. A row registered without a handler
// answers that its feature is not available in this build until the owning subsystem installs
// the handler.

namespace td::control::routes {

struct Row {
  // The method and the path (or the leading text of a prefix family): written out, or a key.
  RouteKey key;
  // None: the route is only listed here; it is answered by a family of every method (the agent
  // harness) or under a longer path (a prefix family).
  const Feature* feature;
  // The catalogue's line; empty: "<Verb> <last segment> (<METHOD> <path>)." is made from the row.
  std::string_view doc = {};
  RouteHandler handler = nullptr;
  RichDoc rich = {};
  bool prefix = false;  // matched by leading text instead of equality
  NotFoundHint hint = {};
  // What a browser request that no page of ours made reaches here (route_table.h).
  Reach reach = Reach::guarded;
};

// A GET page of ours that neither acts nor reveals, which a top-level load the browser marks
// "none" may open; and one that pages of other sites may link, frame or embed as well.
inline Row own_page(Row row) {
  row.reach = Reach::own_page;
  return row;
}
inline Row open_to_other_sites(Row row) {
  row.reach = Reach::open;
  return row;
}

// Registers the rows and lists them, in this order, under the category.
void add_rows(RouteTable& table, std::string_view category, std::initializer_list<Row> rows);
// Registers rows the catalogue does not list (window pages, prefix families, aliases).
void add_unlisted_rows(RouteTable& table, std::initializer_list<Row> rows);

// Every category below, in the API explorer's order, is registered by register_all_routes
// (control/route_table.h).

// "AI Accounts": The agent harness's routes, one family of every method.
void register_ai_account_routes(RouteTable& table);
// "AI Threads": AI threads: listing, prompts and their jobs, events, names, tags, links, tools and history.
void register_ai_thread_routes(RouteTable& table);
// "Velk Bridge": The companion bridge app and the direct API folded into the control API.
void register_bridge_routes(RouteTable& table);
// "Auth & User": The cloud session, the auth proxy and the user's profile.
void register_auth_user_routes(RouteTable& table);
// "Browser & Open": Opening URLs for the user, URL-routing preferences, browser profiles and embedding.
void register_browser_open_routes(RouteTable& table);
// "Claude": The Claude Code panel: status, conversations, prompt delivery, tabs and sign-in.
void register_claude_routes(RouteTable& table);
// "Container / Docker (legacy)": The workspace machine under its historic container paths.
void register_container_routes(RouteTable& table);
// "Dock": The dock and its command wire.
void register_dock_routes(RouteTable& table);
// "Editor State Machine (ESM)": The editor state machine and its side bars.
void register_editor_state_routes(RouteTable& table);
// "Eval & Automation": Evaluating script in pages and frames, synthetic input and the AI cursor.
void register_eval_automation_routes(RouteTable& table);
// "Health & Build": Liveness, the running build, ports, logs, the Doctor and diagnostics.
void register_health_build_routes(RouteTable& table);
// "Tessaren Browser Window": Standalone browser windows.
void register_browser_window_routes(RouteTable& table);
// "Other": Dictation, the reverse proxy restart, the web view's GPU report and the icon.
void register_other_routes(RouteTable& table);
// "Permissions": Permission prompts of the companion bridge.
void register_permission_routes(RouteTable& table);
// "Screenshots & Recording": Screenshots, viewport capture, native recording and the annotate tool.
void register_capture_routes(RouteTable& table);
// "Settings": The reflection of editor settings.
void register_settings_routes(RouteTable& table);
// "Setup Cascade": Set-up state, flags, steps, the set-up panel and the virgin reset.
void register_setup_routes(RouteTable& table);
// "System": Port-forward hints, the GPU preference, host set-up, reboot and system care.
void register_system_routes(RouteTable& table);
// "Test & Dev": The test harness's routes and the developers' probes.
void register_test_routes(RouteTable& table);
// "UI & Windows": The UI command bus, toasts, windows, panes and the pages held in the program.
void register_ui_window_routes(RouteTable& table);
// "Wake & Repair": The wake watcher.
void register_wake_routes(RouteTable& table);
// "Widgets": The title-bar widgets.
void register_widget_routes(RouteTable& table);
// "Workspace & Updates": Updates, image migration, workspace commands, the editor layout, project
// workspaces and the machine's status.
void register_workspace_update_routes(RouteTable& table);

}  // namespace td::control::routes
