#include "ai/claude/claude_signin_routes.h"

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_route_body.h"
#include "ai/claude/claude_signin.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

// The routes that need the panel are bound to the one made in entry/.
boost::asio::awaitable<DispatchResult> get_auth_check(const ClaudePanel& panel, RouteCall&) {
  co_return ok_json(co_await claude_auth_check(panel));
}

boost::asio::awaitable<DispatchResult> get_auth_page_state(const ClaudePanel& panel, RouteCall&) {
  co_return ok_json(answer_of(co_await claude_auth_page_state(panel.frames())));
}

boost::asio::awaitable<DispatchResult> get_auth_status(const ClaudePanel& panel, RouteCall&) {
  co_return ok_json(claude_auth_status_answer(co_await claude_auth_status_cli(panel)));
}

boost::asio::awaitable<DispatchResult> post_detect_state(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Only the boolean false turns the repair off; a body that is not JSON has no members.
  const bool recover = !(body->is_object() && body->contains("recover") && (*body)["recover"] == json(false));
  co_return ok_json(co_await claude_detect_auth_state(panel, recover));
}

boost::asio::awaitable<DispatchResult> get_detect_auth_failure(const ClaudePanel& panel, RouteCall&) {
  json answer = co_await claude_detect_auth_failure(panel.clock());
  co_return ok_json(control::with_hints(
      std::move(answer),
      json{{"note", "Scans VS Code extension iframe for auth failure signals (login button, auth prompt, error "
                    "messages)."},
           {"if_auth_failure", fmt::format("POST /claude/start-auth to trigger OAuth flow. The button '{}' only "
                                           "appears when credentials file is missing.",
                                           kClaudeSubscriptionLabel)},
           {"related", control::hint_paths({"/claude/status", "/claude/start-auth", "/claude/inject-creds"})}}));
}

boost::asio::awaitable<DispatchResult> post_find_auth_button(const ClaudePanel& panel, RouteCall&) {
  json answer = answer_of(co_await claude_find_auth_button(panel.frames(), false));
  co_return ok_json(control::with_hints(
      std::move(answer),
      json{{"note", "Finds + highlights (NO click) the Claude sign-in button to confirm it is visible. Returns "
                    "button_found:true when the panel rendered it. Use /claude/start-auth to highlight+click and "
                    "begin OAuth."},
           {"related", control::hint_paths({"/claude/start-auth", "/claude/auth-check", "/claude/status"})}}));
}

boost::asio::awaitable<DispatchResult> post_start_auth(const ClaudePanel& panel, RouteCall&) {
  json answer = answer_of(co_await claude_start_auth(panel.frames()));
  co_return ok_json(control::with_hints(
      std::move(answer),
      json{{"note", fmt::format("Finds, highlights, and clicks the Claude '{}' button in VS Code to start the OAuth "
                                "flow. Returns clicked:true on success.",
                                kClaudeSubscriptionLabel)},
           {"related",
            control::hint_paths({"/claude/find-auth-button", "/claude/inject-creds", "/claude/detect-auth-failure", "/claude/status"})}}));
}

const ClaudeRouteHints kTriggerAuthHints{
    "Triggers the Claude OAuth flow by finding and clicking the auth button in VS Code. Alias for "
    "/claude/start-auth.",
    {"/claude/start-auth", "/claude/inject-creds", "/claude/status"}};

boost::asio::awaitable<std::expected<json, Refusal>> start_auth(const ClaudePanel& panel) {
  return claude_start_auth(panel.frames());
}

}  // namespace

void install_claude_signin_routes(const ClaudePanel& panel) {
  control::install_route_handlers({
      {control::keys::kGetClaudeAuthCheck, control::bind_route(&get_auth_check, panel)},
      {control::keys::kGetClaudeAuthPageState, control::bind_route(&get_auth_page_state, panel)},
      {control::keys::kGetClaudeAuthStatus, control::bind_route(&get_auth_status, panel)},
      {control::keys::kPostClaudeDetectState, control::bind_route(&post_detect_state, panel)},
      {control::keys::kGetClaudeDetectAuthFailure, control::bind_route(&get_detect_auth_failure, panel)},
      {control::keys::kPostClaudeFindAuthButton, control::bind_route(&post_find_auth_button, panel)},
      {control::keys::kPostClaudeStartAuth, control::bind_route(&post_start_auth, panel)},
      {control::keys::kPostClaudeTriggerAuth,
       control::bind_route(&claude_hinted_owner_refusal_route<const ClaudePanel, &start_auth, kTriggerAuthHints>, panel)},
  });
}

}  // namespace td::ai
