#include "control/routes/route_families.h"

// The cloud session, the auth proxy and the user's profile.

namespace td::control::routes {
namespace {

constexpr Feature kCloud{"cloud", "The cloud session"};

}  // namespace

void register_cloud_session_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kCloud, {
      {Get, "/auth-token"},
      {Get, "/auth/browser-status"},
      {Get, "/auth/proxy"},
      {Post, "/auth/proxy"},
      {Delete, "/user/avatar"},
      {Post, "/user/avatar"},
      {Post, "/user/refresh"},
  });
}

}  // namespace td::control::routes
