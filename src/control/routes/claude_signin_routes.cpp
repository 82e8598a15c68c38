#include "control/routes/route_families.h"

// Claude sign-in state, the sign-in buttons and the stored credentials.

namespace td::control::routes {
namespace {

constexpr Feature kClaudeSignin{"ai", "Claude sign-in"};

}  // namespace

void register_claude_signin_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kClaudeSignin, {
      {Get, "/claude/auth-check"},
      {Get, "/claude/auth-page-state"},
      {Get, "/claude/auth-status"},
      {Post, "/claude/authorize-in-browser"},
      {Post, "/claude/authorize-tab-enter"},
      {Get, "/claude/detect-auth-failure"},
      {Post, "/claude/detect-state"},
      {Post, "/claude/find-auth-button"},
      {Post, "/claude/inject-creds"},
      {Post, "/claude/start-auth"},
      {Post, "/claude/trigger-auth"},
      {Post, "/claude/uia-authorize"},
      {Post, "/claude/uia-scan"},
      {Post, "/claude/wipe-creds"},
      {Post, "/config-reset"},
  });
}

}  // namespace td::control::routes
