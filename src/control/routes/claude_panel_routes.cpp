#include "control/routes/route_families.h"

// The Claude Code panel: its status, conversations and opening it.

namespace td::control::routes {
namespace {

constexpr Feature kClaudePanel{"ai", "The Claude panel"};

}  // namespace

void register_claude_panel_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kClaudePanel, {
      {Post, "/claude/clear-open-highlight"},
      {Get, "/claude/contexts"},
      {Get, "/claude/conversation-state"},
      {Get, "/claude/conversations"},
      {Post, "/claude/ensure-open"},
      {Post, "/claude/focus"},
      {Post, "/claude/highlight-open-button"},
      {Post, "/claude/open"},
      {Get, "/claude/sessions"},
      {Get, "/claude/status"},
  });
}

}  // namespace td::control::routes
