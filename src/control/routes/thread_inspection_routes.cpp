#include "control/routes/route_families.h"

// Inspecting one thread's tab and walking every tab.

namespace td::control::routes {
namespace {

constexpr Feature kInspection{"ai", "Thread inspection"};

}  // namespace

void register_thread_inspection_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kInspection, {
      {Post, "/ai-threads/inspect"},
      {Post, "/ai-threads/walk"},
      {Get, "/ai-threads/walk-report"},
  });
}

}  // namespace td::control::routes
