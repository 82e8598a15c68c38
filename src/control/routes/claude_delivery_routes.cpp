#include "control/routes/route_families.h"

// Typing and sending prompts into the Claude Code panel.

namespace td::control::routes {
namespace {

constexpr Feature kClaudeDelivery{"ai", "Claude prompt delivery"};

}  // namespace

void register_claude_delivery_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kClaudeDelivery, {
      {Post, "/claude/cross-eval"},
      {Post, "/claude/inject"},
      {Post, "/claude/inject-message"},
      {Post, "/claude/new-chat-and-send"},
      {Post, "/claude/new-conversation"},
      {Post, "/claude/open-with-message"},
      {Post, "/claude/remote-control"},
      {Post, "/claude/sample-prompt"},
      {Get, "/claude/sample-prompts"},
      {Post, "/claude/sample-prompts/refresh"},
      {Post, "/claude/send"},
      {Post, "/claude/submit"},
      {Post, "/claude/type-and-submit"},
  });
}

}  // namespace td::control::routes
