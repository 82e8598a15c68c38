#include "control/routes/route_families.h"

// URL-routing preferences and browser profiles.

namespace td::control::routes {
namespace {

constexpr Feature kUrlRouting{"control", "URL-routing preferences"};

}  // namespace

void register_url_routing_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kUrlRouting, {
      {Delete, "/browser-picker/prefs"},
      {Get, "/browser-picker/prefs"},
      {Put, "/browser-picker/prefs"},
      {Get, "/browser-profiles"},
  });
  table.add_prefix(kUrlRouting, Delete, "/browser-picker/prefs/");
}

}  // namespace td::control::routes
