/*
 * Adds the title-bar widget routes to the caller's table; each row names its route by a `keys::`
 * constant instead of spelling out method, path and handler, and some rows add a description.
 */
#include "control/route_rows.h"

// The title-bar widgets.

namespace td::control::routes {

void register_widget_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Widgets", {
      {keys::kGetWidgets, &kDock, "The title-bar widgets."},
      {keys::kPostWidgetsCard, &kDock},
      {keys::kPostWidgetsClose, &kDock, "Close a title-bar widget."},
      {keys::kPostWidgetsMenu, &kDock},
      {keys::kPostWidgetsNavigate, &kDock},
      {keys::kPostWidgetsOpen, &kDock, "Open a title-bar widget."},
      {keys::kPostWidgetsOrder, &kDock},
      {keys::kPostWidgetsRefresh, &kDock},
      {keys::kGetWidgetsStatus, &kDock},
  });
}

}  // namespace td::control::routes
