#include "control/routes/route_families.h"

// The UI command bus, toasts and the application's windows.

namespace td::control::routes {
namespace {

constexpr Feature kUiBus{"control", "The UI command bus"};

}  // namespace

void register_ui_bus_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kUiBus, {
      {Post, "/ui/_bus-pong"},
      {Post, "/ui/_result"},
      {Post, "/ui/_sync"},
      {Get, "/ui/actions"},
      {Post, "/ui/invoke"},
      {Post, "/ui/toast"},
      {Post, "/ui/toast-ack"},
      {Post, "/window/close"},
      {Post, "/window/foreground"},
      {Post, "/window/show"},
  });
}

}  // namespace td::control::routes
