#include "control/routes/route_families.h"

// Agent lifecycle hook events and the DOM events of the in-page listeners.

namespace td::control::routes {
namespace {

constexpr Feature kThreadEvents{"ai", "AI-thread events"};

}  // namespace

void register_thread_event_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kThreadEvents, {
      {Get, "/ai-threads/dom-debug"},
      {Post, "/ai-threads/dom-event"},
      {Get, "/ai-threads/dom-events"},
      {Post, "/ai-threads/hook-event"},
  });
}

}  // namespace td::control::routes
