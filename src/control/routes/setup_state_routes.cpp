#include "control/routes/route_families.h"

// Set-up state, flags and the triggers of set-up steps.

namespace td::control::routes {
namespace {

constexpr Feature kSetup{"setup", "Set-up"};

}  // namespace

void register_setup_state_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kSetup, {
      {Get, "/setup-status"},
      {Get, "/setup/flags"},
      {Post, "/setup/flags"},
      {Post, "/setup/force-close"},
      {Post, "/setup/run-all"},
      {Post, "/setup/run-step"},
      {Get, "/setup/state"},
      {Post, "/setup/state"},
      {Delete, "/setup/trigger"},
      {Get, "/setup/trigger"},
      {Post, "/setup/virgin-reset"},
      {Post, "/virgin-reset"},
  });
  table.add_prefix(kSetup, Post, "/setup/step/");
}

}  // namespace td::control::routes
