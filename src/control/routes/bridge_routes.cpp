#include "control/routes/route_families.h"

// The companion bridge app: its health, discovery, settings, permissions and verbs.

namespace td::control::routes {
namespace {

constexpr Feature kBridge{"bridge", "The companion bridge"};

}  // namespace

void register_bridge_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kBridge, {
      {Get, "/vb/direct-api"},
      {Get, "/vb/discovery-file"},
      {Get, "/vb/embedded"},
      {Get, "/vb/health"},
      {Get, "/vb/liveness-beacon"},
      {Get, "/vb/permissions"},
      {Post, "/vb/permissions/request"},
      {Post, "/vb/permissions/revoke"},
      {Get, "/vb/process"},
      {Get, "/vb/relay"},
      {Get, "/vb/settings"},
      {Post, "/vb/settings"},
      {Post, "/vb/show"},
      {Post, "/vb/toast-ack"},
      {Post, "/vb/verb"},
      {Get, "/vb/workspace-direct"},
  });
}

}  // namespace td::control::routes
