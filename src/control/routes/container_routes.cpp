#include "control/routes/route_families.h"

// The workspace's lifecycle and readers under their historic container paths.

namespace td::control::routes {
namespace {

constexpr Feature kContainer{"workspace", "The workspace machine routes"};

}  // namespace

void register_container_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kContainer, {
      {Post, "/container-delete"},
      {Post, "/container-pull-image"},
      {Post, "/container-restart"},
      {Post, "/container-start"},
      {Get, "/container-stats"},
      {Get, "/container-status"},
      {Post, "/container-stop"},
      {Get, "/container/disk"},
      {Get, "/container/env"},
      {Get, "/container/logs"},
      {Get, "/container/ports"},
      {Post, "/container/restart"},
      {Post, "/image-delete"},
      {Post, "/volume-delete"},
  });
}

}  // namespace td::control::routes
