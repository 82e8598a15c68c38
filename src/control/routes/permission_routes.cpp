#include "control/routes/route_families.h"

// Permission prompts of the companion bridge.

namespace td::control::routes {
namespace {

constexpr Feature kPermissions{"cloud", "Permission prompts"};

}  // namespace

void register_permission_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kPermissions, {
      {Post, "/permission/dismiss"},
      {Post, "/permission/request"},
      {Post, "/permission/resolve"},
  });
}

}  // namespace td::control::routes
