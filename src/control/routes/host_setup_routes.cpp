#include "control/routes/route_families.h"

// Host set-up, start at login, the GPU preference and port-forward hints.

namespace td::control::routes {
namespace {

constexpr Feature kHostSetup{"desktop", "Host set-up"};

}  // namespace

void register_host_setup_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kHostSetup, {
      {Get, "/velk-port-hints"},
      {Post, "/velk-port-hints"},
      {Get, "/gpu"},
      {Post, "/gpu"},
      {Get, "/linux/host-check"},
      {Post, "/linux/host-setup"},
      {Get, "/startup/launch-on-boot"},
  });
}

}  // namespace td::control::routes
