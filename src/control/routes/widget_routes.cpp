#include "control/routes/route_rows.h"

// The title-bar widgets.

namespace td::control::routes {

void register_widget_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Widgets", {
      {Get, "/widgets", &kDock, "The title-bar widgets."},
      {Post, "/widgets/card", &kDock},
      {Post, "/widgets/close", &kDock, "Close a title-bar widget."},
      {Post, "/widgets/menu", &kDock},
      {Post, "/widgets/navigate", &kDock},
      {Post, "/widgets/open", &kDock, "Open a title-bar widget."},
      {Post, "/widgets/order", &kDock},
      {Post, "/widgets/refresh", &kDock},
      {Get, "/widgets/status", &kDock},
  });
}

}  // namespace td::control::routes
