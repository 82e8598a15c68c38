#include "control/routes/route_families.h"

// Synthetic clicks, the AI cursor and the web inspector.

namespace td::control::routes {
namespace {

constexpr Feature kInput{"webview", "Synthetic input"};

}  // namespace

void register_input_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kInput, {
      {Post, "/ai-cursor/click"},
      {Post, "/ai-cursor/hide"},
      {Post, "/ai-cursor/move"},
      {Post, "/click"},
      {Get, "/devtools"},
      {Post, "/devtools"},
      {Post, "/mouse-click"},
  });
}

}  // namespace td::control::routes
