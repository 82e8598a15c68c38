#include "control/routes/route_families.h"

// Opening URLs in a browser of the desktop and the browser picker.

namespace td::control::routes {
namespace {

constexpr Feature kOpenUrl{"control", "Opening URLs"};

}  // namespace

void register_open_url_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kOpenUrl, {
      {Get, "/browser-picker/last-open"},
      {Post, "/browser-picker/opened"},
      {Post, "/open-in-profile"},
      {Post, "/open-url"},
  });
}

}  // namespace td::control::routes
