#include "control/routes/route_families.h"

// Closing, focusing, reordering and resuming AI threads.

namespace td::control::routes {
namespace {

constexpr Feature kThreadActions{"ai", "AI-thread actions"};

}  // namespace

void register_thread_action_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kThreadActions, {
      {Post, "/ai-threads/close"},
      {Post, "/ai-threads/focus"},
      {Post, "/ai-threads/reorder"},
      {Post, "/ai-threads/resume"},
  });
}

}  // namespace td::control::routes
