#include "control/routes/route_families.h"

// The test harness's routes and the developers' probes.

namespace td::control::routes {
namespace {

constexpr Feature kTest{"control", "The test API", 200, true};
constexpr Feature kDev{"control", "Developer probes"};

}  // namespace

void register_test_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kTest, {
      {Post, "/test/click-uia"},
      {Post, "/test/dump-state"},
      {Post, "/test/focus"},
      {Get, "/test/help"},
      {Get, "/test/install-steps"},
      {Get, "/test/probe-dialogs"},
      {Post, "/test/reset-cascade"},
      {Post, "/test/screenshot-td-window"},
      {Get, "/test/setup-steps"},
      {Get, "/test/window-tree"},
  });
  add_rows(table, kDev, {
      {Post, "/debug/show-auth-caption"},
      {Post, "/debug/zorder-probe"},
      {Post, "/dev/emit-event"},
  });
}

}  // namespace td::control::routes
