#include "control/routes/route_families.h"

// New AI threads, terminal threads and the answer of the AI picker.

namespace td::control::routes {
namespace {

constexpr Feature kNewThreads{"ai", "Opening AI threads"};

}  // namespace

void register_new_thread_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kNewThreads, {
      {Post, "/ai-threads/new"},
      {Post, "/ai-threads/new-tui"},
      {Post, "/ai-threads/pick"},
  });
}

}  // namespace td::control::routes
