#include "control/routes/route_families.h"

// Web views, panes and panels of the application.

namespace td::control::routes {
namespace {

constexpr Feature kPanes{"webview", "Web-view panes"};

}  // namespace

void register_webview_pane_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kPanes, {
      {Post, "/api-explorer/open"},
      {Post, "/demo/run"},
      {Post, "/panel-webview/fullscreen"},
      {Get, "/panes/memory"},
      {Post, "/panes/reload-errors"},
      {Get, "/webview/frames"},
      {Post, "/webview/link-intercepted"},
      {Get, "/webview/port-check"},
  });
}

}  // namespace td::control::routes
