#include "control/routes/route_families.h"

// Housekeeping of Claude conversation tabs.

namespace td::control::routes {
namespace {

constexpr Feature kClaudeTabs{"ai", "Claude tab housekeeping"};

}  // namespace

void register_claude_tab_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kClaudeTabs, {
      {Get, "/claude/tabs"},
      {Post, "/claude/tabs/activate"},
      {Post, "/claude/tabs/close-all"},
      {Post, "/claude/tabs/close-empty-groups"},
      {Post, "/claude/tabs/close-untitled"},
      {Post, "/claude/tabs/merge-groups"},
  });
}

}  // namespace td::control::routes
