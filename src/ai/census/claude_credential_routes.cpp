#include "ai/census/claude_credential_routes.h"

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/census/claude_credentials.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/front_door.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kWipePath = "/claude/wipe-creds";

boost::asio::awaitable<DispatchResult> post_inject_creds(RouteCall&) {
  json answer = co_await claude_inject_creds();
  // The refusal of a missing host copy goes out bare, as it always has.
  if (answer.contains("write_result")) {
    answer["_hints"] = json{
        {"note",
         "Injects Claude credentials from host-disk backup into the workspace. Use after a workspace restart to "
         "restore auth without re-login."},
        {"related", control::hint_paths({"/claude/trigger-auth", "/claude/status", "/claude/start-auth"})}};
  }
  co_return ok_json(std::move(answer));
}

boost::asio::awaitable<DispatchResult> post_wipe_creds(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Only the boolean false keeps the host copy; a body that is not JSON has no members.
  const bool wipe_backup = !(body->is_object() && body->contains("backup") && (*body)["backup"] == json(false));
  json answer = co_await claude_wipe_creds(wipe_backup);
  answer["_hints"] = json{
      {"note",
       "Removes the in-workspace ~/.claude/.credentials.json (always); backup=true (default) ALSO removes the host "
       "replay-claude-credentials.json so reinject can't restore. Then reloads Claude → sign-in screen. "
       "backup=false keeps the host backup. No undo."},
      {"related", control::hint_paths({"/claude/auth-status", "/demo/run {action:reinject-claude-creds}", "/claude/detect-state"})}};
  co_return ok_json(std::move(answer));
}

}  // namespace

void install_claude_credential_routes() {
  using control::Method;
  control::install_route_handlers({
      {Method::Post, "/claude/inject-creds", &post_inject_creds},
      {Method::Post, kWipePath, &post_wipe_creds},
  });
}

}  // namespace td::ai
