#include "ai/claude/claude_credential_routes.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_credentials.h"
#include "ai/claude/claude_panel.h"
#include "base/dirs.h"
#include "base/log.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/front_door.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

// The routes that need the panel are bound to the one made in entry/.
boost::asio::awaitable<DispatchResult> post_inject_creds(const ClaudePanel& panel, RouteCall&) {
  json answer = answer_of(co_await claude_inject_creds(panel));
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

boost::asio::awaitable<DispatchResult> post_wipe_creds(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Only the boolean false keeps the host copy; a body that is not JSON has no members.
  const bool wipe_backup = !(body->is_object() && body->contains("backup") && (*body)["backup"] == json(false));
  json answer = co_await claude_wipe_creds(panel, wipe_backup);
  answer["_hints"] = json{
      {"note",
       "Removes the in-workspace ~/.claude/.credentials.json (always); backup=true (default) ALSO removes the host "
       "replay-claude-credentials.json so reinject can't restore. Then reloads Claude → sign-in screen. "
       "backup=false keeps the host backup. No undo."},
      {"related", control::hint_paths({"/claude/auth-status", "/demo/run {action:reinject-claude-creds}", "/claude/detect-state"})}};
  co_return ok_json(std::move(answer));
}

// The application's own small configuration files a reset removes, in this order; the names are
// fixed here and the folder is the application's, so no request can point the reset elsewhere.
constexpr std::array<std::string_view, 4> kConfigResetFiles = {"tessaren-session.txt", "container-name.txt",
                                                               "zoom.txt", "setup-progress.json"};

boost::asio::awaitable<DispatchResult> post_config_reset(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Only the boolean true makes it a rehearsal: a "true" string still resets.
  const bool dry_run = body->is_object() && body->contains("dry_run") && (*body)["dry_run"] == json(true);
  if (dry_run) {
    co_return ok_json({{"ok", true},
                       {"dry_run", true},
                       {"would", "Delete tessaren-session.txt, container-name.txt, zoom.txt, setup-progress.json"},
                       {"_hints",
                        {{"danger", "MEDIUM. Deletes session token, container name, zoom level, setup progress."},
                         {"ai_testing", "Use dry_run:true for safe testing."},
                         {"os_dialogs", "None."},
                         {"recovery", "Restart TD and re-authenticate."},
                         {"related", control::hint_paths({"/virgin-reset", "/setup/run-all"})}}}});
  }
  base::log("[control] Resetting all TD config");
  // A file already gone is reset; one that stays (a folder in its place, a folder we may not
  // write) is not, and the answer says so instead of claiming a reset that left the session.
  json not_deleted = json::array();
  std::vector<std::string> failures;
  for (std::string_view name : kConfigResetFiles) {
    const std::string path = base::dirs_path(name).string();
    if (::unlink(path.c_str()) == 0) continue;
    const int failure = errno;
    if (failure == ENOENT) continue;
    const std::string why = std::generic_category().message(failure);
    base::log("[control] config reset could not delete {}: {}", name, why);
    not_deleted.push_back(name);
    failures.push_back(fmt::format("{} ({})", name, why));
  }
  json hints{{"danger",
              "MEDIUM. Deletes session token, container name, zoom level, setup progress. TD will need re-login."},
             {"ai_testing",
              "Skip this route in automated agent test runs: it signs TD out. To recover, restart TD and sign in "
              "again."},
             {"os_dialogs", "None."}};
  if (!failures.empty()) {
    co_return ok_json({{"ok", false},
                       {"error", fmt::format("Config reset incomplete: could not delete {}", fmt::join(failures, ", "))},
                       {"not_deleted", std::move(not_deleted)},
                       {"_hints", std::move(hints)}});
  }
  co_return ok_json({{"ok", true}, {"message", "Config reset"}, {"_hints", std::move(hints)}});
}

}  // namespace

void install_claude_credential_routes(const ClaudePanel& panel) {
  control::install_route_handlers({
      {control::keys::kPostClaudeInjectCreds, control::bind_route(&post_inject_creds, panel)},
      {control::keys::kPostClaudeWipeCreds, control::bind_route(&post_wipe_creds, panel)},
      {control::keys::kPostConfigReset, &post_config_reset},
  });
}

}  // namespace td::ai
