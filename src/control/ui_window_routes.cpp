#include "control/route_rows.h"
#include "control/static_page_routes.h"

// The UI command bus, toasts, windows, panes and the pages held in the program.

namespace td::control::routes {

void register_ui_window_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "UI & Windows", {
      {keys::kPostApiExplorerOpen, &kPanes,
       "Open the API Explorer window.", nullptr,
       {7, "public", "",
        "Open (or bring to the front) the API Explorer window: every endpoint documented and runnable."}},
      {keys::kPostDemoRun, &kPanes},
      open_to_other_sites({Get, "/dock-launch.html", &kPages,
                           "The placeholder page a dock app opens in while it starts.", &get_dock_launch_page}),
      open_to_other_sites({Get, "/orbital-loader.html", &kPages, "The animated loading graphic.",
                           &get_orbital_loader_page}),
      {keys::kPostPanelWebviewFullscreen, &kPanes},
      {keys::kGetPanesMemory, &kPaneMemory,
       "Memory pressure in the WEBVIEW panes, which is what actually freezes the window: the UI thread calls into a "
       "renderer synchronously, so a renderer that stops answering ghosts the whole window."},
      {keys::kPostPanesReloadErrors, &kPanes, "Reload every pane that shows an error page."},
      {keys::kPostUiBusPong, &kUiBus},
      {keys::kPostUiResult, &kUiBus},
      {keys::kPostUiSync, &kUiBus},
      {keys::kGetUiActions, &kUiBus,
       "The UI actions the main window offers.", nullptr,
       {5, "public", "",
        "The UI actions the main window registered, with their ids and arguments."}},
      {keys::kPostUiInvoke, &kUiBus,
       "Run one UI action and wait for its result.", nullptr,
       {6, "public", "id string!; args object; timeout_ms number",
        "Run one UI action by id in the main window and wait for its result (timeout_ms, default 10000)."}},
      {keys::kPostUiToast, &kUiBus,
       "Show a toast in the TD UI.", nullptr,
       {63, "public", "message string!; type string; duration number; groupId string; detail string",
        "Show a toast in the TD UI on demand (info|success|warning|error; duration ms, 0=persistent; groupId+detail "
        "coalesce related toasts). Emits the td-toast event the main window renders via toastStore."}},
      {keys::kPostUiToastAck, &kUiBus},
      {keys::kGetWebviewFrames, &kPanes, "The frames of the application's web views."},
      {keys::kPostWebviewLinkIntercepted, &kPanes},
      {keys::kGetWebviewPortCheck, &kPanes},
      open_to_other_sites({Get, "/welcome.html", &kPages, "The welcome page shown after set-up.", &get_welcome_page}),
      open_to_other_sites({Get, "/widget-launch.html", &kPages,
                           "The placeholder of a title-bar widget while it starts.", &get_widget_launch_page}),
      {keys::kPostWindowClose, &kUiBus, "Close one of the application's own windows by label."},
      {keys::kPostWindowForeground, &kUiBus,
       "Raise and focus the main window.", nullptr,
       {16, "public", "",
        "Raise and focus the main TD window."}},
      {keys::kPostWindowShow, &kUiBus, "Show the main window."},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      // The windows' own pages: the program opens them itself; no page of ours frames them. The
      // settings window's start acts (it asks the main window for its settings, evaluates there
      // for the editor's fonts and runs a command in the workspace), and so does the ports
      // window's (its live list runs a command in the workspace): a navigation from elsewhere
      // does not open them, only our own web views do. The profile window's and the API
      // explorer's start only reads.
      {Get, "/settings-window", &kPages, {}, &get_settings_window},
      {Get, "/ports-window", &kPages, {}, &get_ports_window},
      own_page({Get, "/profile-window", &kPages, {}, &get_profile_window}),
      own_page({Get, "/api-explorer", &kPages, {}, &get_api_explorer_window}),
      {Get, "/_app/", &kPages, {}, &get_app_file, {}, true},
  });
}

}  // namespace td::control::routes
