#include "control/routes/route_families.h"

// Listing AI threads, their settings and the waiting read of the thread tree.

namespace td::control::routes {
namespace {

constexpr Feature kThreadList{"ai", "AI-thread listing"};

}  // namespace

void register_ai_thread_list_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kThreadList, {
      {Get, "/ai-threads"},
      {Post, "/ai-threads/activate"},
      {Get, "/ai-threads/prompts"},
      {Get, "/ai-threads/settings"},
      {Post, "/ai-threads/settings"},
      {Get, "/ai-threads/tabs"},
      {Get, "/ai-threads/wait"},
  });
}

}  // namespace td::control::routes
