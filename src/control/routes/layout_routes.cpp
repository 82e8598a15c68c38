#include "control/routes/route_families.h"

// The editor layout: tabs, panels, splits, forwarded to the layout API.

namespace td::control::routes {
namespace {

constexpr Feature kLayout{"layout", "The editor layout"};

}  // namespace

void register_layout_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kLayout, {
      {Get, "/workspace/tabs"},
      {Post, "/workspace/tabs"},
      {Get, "/workspace/tabs/"},
      {Post, "/workspace/tabs/"},
      {Get, "/workspace/get"},
      {Post, "/workspace/tabs/activate"},
      {Post, "/workspace/tabs/remove"},
      {Post, "/workspace/tabs/close"},
      {Post, "/workspace/tabs/move"},
      {Post, "/workspace/swap"},
      {Post, "/workspace/split"},
      {Post, "/workspace/resize"},
      {Post, "/workspace/close-panel"},
      {Post, "/workspace/get"},
  });
  table.add_prefix(kLayout, Get, "/workspace/tabs/find");
}

}  // namespace td::control::routes
