#include "control/routes/route_families.h"

// Standalone browser windows.

namespace td::control::routes {
namespace {

constexpr Feature kBrowserWindows{"windows", "Standalone browser windows"};

}  // namespace

void register_browser_window_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kBrowserWindows, {
      {Get, "/tbw/chrome"},
      {Post, "/tbw/chrome-toggle"},
      {Post, "/tbw/close"},
      {Post, "/tbw/nav"},
      {Post, "/tbw/open"},
      {Get, "/tbw/speed"},
      {Post, "/tbw/speed"},
      {Get, "/tbw/state"},
      {Get, "/tbw/tip"},
      {Get, "/tbw/tip-state"},
      {Post, "/tbw/tooltip"},
  });
}

}  // namespace td::control::routes
