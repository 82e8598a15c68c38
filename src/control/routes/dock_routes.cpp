#include "control/routes/route_families.h"

// The dock command wire, the dock and the title-bar widgets.

namespace td::control::routes {
namespace {

constexpr Feature kDock{"control", "The dock and title-bar widgets"};

}  // namespace

void register_dock_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kDock, {
      {Get, "/dock/apps"},
      {Post, "/dock/close"},
      {Post, "/dock/launch"},
      {Post, "/dock/refresh"},
      {Post, "/dock/reset"},
      {Post, "/dock/result"},
      {Get, "/widgets"},
      {Post, "/widgets/card"},
      {Post, "/widgets/close"},
      {Post, "/widgets/menu"},
      {Post, "/widgets/navigate"},
      {Post, "/widgets/open"},
      {Post, "/widgets/order"},
      {Post, "/widgets/refresh"},
      {Get, "/widgets/status"},
  });
}

}  // namespace td::control::routes
