#include "control/routes/route_families.h"

// Claude's command-line sign-in and the OAuth callback.

namespace td::control::routes {
namespace {

constexpr Feature kClaudeCliSignin{"ai", "Claude command-line sign-in"};

}  // namespace

void register_claude_cli_signin_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kClaudeCliSignin, {
      {Post, "/claude-auth"},
      {Post, "/claude/cli-auth/code"},
      {Post, "/claude/cli-auth/start"},
      {Get, "/oauth/callback"},
      {Post, "/start-oauth-proxy"},
  });
}

}  // namespace td::control::routes
