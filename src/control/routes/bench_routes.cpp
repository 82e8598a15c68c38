#include "control/routes/route_families.h"

// Project workspaces (benches).

namespace td::control::routes {
namespace {

constexpr Feature kBenches{"layout", "Project workspaces"};

}  // namespace

void register_bench_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kBenches, {
      {Post, "/workspaces/apply"},
      {Get, "/workspaces/benches"},
      {Post, "/workspaces/demo"},
      {Post, "/workspaces/menu"},
      {Post, "/workspaces/offer"},
      {Post, "/workspaces/refresh"},
      {Post, "/workspaces/reset"},
      {Post, "/workspaces/save"},
      {Get, "/workspaces/status"},
      {Post, "/workspaces/unload"},
  });
}

}  // namespace td::control::routes
