#include "control/routes/route_families.h"

// Names and tags of AI threads.

namespace td::control::routes {
namespace {

constexpr Feature kNames{"ai", "Thread names and tags"};

}  // namespace

void register_thread_name_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kNames, {
      {Get, "/ai-threads/names"},
      {Post, "/ai-threads/rename"},
      {Post, "/ai-threads/tag"},
      {Get, "/ai-threads/tags"},
  });
}

}  // namespace td::control::routes
