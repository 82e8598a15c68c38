#include "control/routes/route_families.h"

// The set-up panel, the virgin reset and the countdown.

namespace td::control::routes {
namespace {

constexpr Feature kSetupPanel{"setup", "The set-up panel"};

}  // namespace

void register_setup_panel_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kSetupPanel, {
      {Post, "/setup/countdown"},
      {Post, "/setup/panel/hide"},
      {Post, "/setup/panel/run-virgin-reset"},
      {Post, "/setup/panel/set-virgin-options"},
      {Post, "/setup/panel/show"},
      {Post, "/setup/panel/show-virgin-reset"},
      {Post, "/setup/panel/virgin/hide"},
      {Post, "/setup/panel/virgin/show"},
      {Post, "/setup/panel/wipe-keep-auth"},
      {Get, "/setup/screenshot-mode"},
      {Post, "/setup/screenshot-mode"},
      {Get, "/setup/wslconfig-consent"},
      {Post, "/setup/wslconfig-consent"},
      {Get, "/virgin-reset-progress"},
      {Get, "/setup/virgin-probe"},
  });
}

}  // namespace td::control::routes
