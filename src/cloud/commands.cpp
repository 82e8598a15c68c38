/*
 * Dispatches the pages' cloud commands by comparing the name with one literal after another. Most
 * branches only read arguments and pass them on, with the sender, sign-in state, live Claude
 * sign-in or offline log taken from the reach structure. Replaying a session, logging token
 * lifetimes, the sample approval and the launcher bar are handled by helpers here. A name that
 * matches nothing gets the not-available error.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/ai/ai.h"
#include "core/ai/claude_auth_live.h"
#include "base/build_info.h"
#include "base/json_file.h"
#include "base/port_config.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/bridge/bridge.h"
#include "cloud/auth_proxy.h"
#include "cloud/bridge_commands.h"
#include "cloud/cloud.h"
#include "cloud/permissions.h"
#include "cloud/session_files.h"
#include "cloud/sign_in_intents.h"
#include "shell/launcher_entry.h"
#include "core/telemetry/telemetry.h"
#include "workspace/services/api_key_files.h"

// The pages' sign-in commands and those of the companion bridge app. The live Claude sign-in
// window and the browser census are the Claude sign-in's.

namespace td::cloud {

namespace {

// Treats a missing key and a value of another type alike, as an empty string, so callers cannot
// tell those cases from an empty argument.
std::string text_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whole seconds, a half going to the even neighbour.
std::string whole_seconds(double secs) {
  // With the default rounding mode 2.5 becomes "2" and 3.5 becomes "4".
  return std::to_string(static_cast<std::int64_t>(std::nearbyint(secs)));
}

// Copies the saved replay token into the live session file, then passes it on to the workspace.
// Every file failure returns before the key refresh is started, so the workspace only gets a token
// that is also the stored session.
std::expected<nlohmann::json, std::string> replay_velk_login(workspace::ManagementRunner& runner) {
  const auto path = replay_copy_path();
  if (!std::filesystem::exists(path)) return std::unexpected(std::string("No saved Velk session for replay"));
  auto text = base::read_text_file(path);
  if (!text) return std::unexpected("Failed to read replay session: " + text.error());
  const std::string token(base::trim_white_space(*text));
  // The token is trimmed first, so a trailing newline in the replay copy does not become part of
  // the session. Mode 0600 limits the file to its owner.
  if (auto written = base::write_file_atomic(session_file_path(), token, 0600); !written) {
    return std::unexpected("Failed to write session: " + written.error());
  }
  base::log("[replay] Velk session restored from replay");
  // The command answers without waiting for this task, and a failure in it does not reach the
  // page. The token is captured by value, but the runner by reference, so the runner must outlive
  // the task.
  base::spawn_blocking("auth-login-keys", [&runner, token] { workspace::refresh_api_key_on_login(runner, token); });
  return nlohmann::json{{"ok", true}, {"replayed", true}};
}

void auth_ttl_log(const nlohmann::json& args) {
  const std::string event = text_arg(args, "event");
  const double elapsed = args.value("elapsedSecs", 0.0);
  const auto claimed = args.find("claimedTtlSecs");
  // The claimed lifetime is optional: without a numeric value the shorter log line is used, not a
  // made-up zero.
  if (claimed != args.end() && claimed->is_number()) {
    base::log("[auth-ttl] {} after {}s (claimed {}s)", event, whole_seconds(elapsed),
              whole_seconds(claimed->get<double>()));
  } else {
    base::log("[auth-ttl] {} after {}s", event, whole_seconds(elapsed));
  }
}

// A sample of where the bridge app shows approvals; the reply is logged, not judged.
std::expected<nlohmann::json, std::string> preview_approval_toast() {
  const auto reply = bridge::send_command(
      "notify_user", {{"level", "info"},
                      {"message",
                       "A sample of where approvals appear with in-window prompts turned off. Nothing is actually "
                       "waiting."},
                      {"title", "Approval needed (example)"}});
  // Only a failed send is an error to the page. A reply without an "ok" member still counts as
  // sent and is logged as "?".
  if (!reply) return std::unexpected("vb notify_user failed (no demo shown): " + reply.error());
  const bool has_ok = reply->is_object() && reply->contains("ok");
  base::log("[settings-demo] approval example sent via vb notify_user: {}", has_ok ? (*reply)["ok"].dump() : "?");
  // Becomes JSON null: the command succeeded and has no value to give.
  return nullptr;
}

// The launcher icon shows a full, paused bar while the page shows requests; the number itself is
// not shown.
bool permission_taskbar(const shell::AppHandle& app, unsigned pending) {
  if (!app) return false;
  const auto labels = app->window_labels();
  // Without the "td" window the launcher is left as it was, and false tells the page that nothing
  // was sent.
  if (std::find(labels.begin(), labels.end(), "td") == labels.end()) return false;
  // The count is reduced to on or off: 1 and 7 pending both send 1.0, while 0 sends no value,
  // which ends the progress display.
  shell::send_launcher_progress(pending > 0 ? std::optional<double>(1.0) : std::nullopt);
  return true;
}

}  // namespace

std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app, const CommandReach& reach) {
  telemetry::Sender& sender = reach.sender;
  ai::ClaudeAuthLive& claude = reach.claude;
  if (name == "auth_proxy") {
    const auto body = args.find("body");
    // An absent body is passed as JSON null, while a body that is present goes through unchanged,
    // whatever its type.
    return auth_proxy(text_arg(args, "path"), text_arg(args, "method"),
                      body != args.end() ? *body : nlohmann::json(nullptr),
                      {.events = telemetry::program_cascade_recorder(sender), .offline_log = reach.offline_log});
  }
  if (name == "auth_intent_start") {
    const auto force = args.find("force");
    const auto reason = args.find("reason");
    // Force takes effect only for the JSON boolean true; a string "true" or the number 1 counts as
    // not forced. A reason that is not a string is passed as no reason, which stays distinct from
    // an empty one.
    return auth_intent_start(reach.sign_in, telemetry::program_cascade_recorder(sender), app,
                             force != args.end() && force->is_boolean() && force->get<bool>(),
                             reason != args.end() && reason->is_string()
                                 ? std::optional<std::string>(reason->get<std::string>())
                                 : std::nullopt);
  }
  if (name == "auth_intent_poll") return auth_intent_poll(reach.sign_in, app, text_arg(args, "token"));
  if (name == "auth_ttl_log") {
    auth_ttl_log(args);
    return nullptr;
  }
  if (name == "check_replay_credentials") return replay_credentials();
  if (name == "velk_session_local") return session_local();
  // The runner comes from the sign-in state, which lives as long as the process, so the detached
  // key refresh can keep its reference.
  if (name == "replay_velk_login") return replay_velk_login(reach.sign_in.runner());
  if (name == "claude_auth_live") return claude.state_json();
  if (name == "claude_auth_bring_front") return claude.bring_consent_to_front();
  if (name == "claude_auth_dismiss") {
    claude.dismiss();
    return nullptr;
  }
  if (name == "auth_browser_state") return ai::auth_browser_state_json();
  if (name == "open_in_vrix") return open_in_vrix(text_arg(args, "url"));
  if (name == "open_velk_desktop") return bridge::window_show_intent(true);
  if (name == "preview_approval_toast") return preview_approval_toast();
  // Only the pages invoke these, so any decision goes: a grant comes from the user's click there.
  if (name == "resolve_permission_detail") return resolve_permission_detail(text_arg(args, "id"), text_arg(args, "action"));
  if (name == "resolve_permission") return resolve_permission(text_arg(args, "id"), text_arg(args, "action"));
  if (name == "report_problem") {
    const auto context = args.find("context");
    // Without a string context the report is filed under "app". The version and the control port
    // are added here and not taken from the page.
    return telemetry::file_problem_report(text_arg(args, "title"), text_arg(args, "note"),
                                          context != args.end() && context->is_string() ? context->get<std::string>()
                                                                                         : std::string("app"),
                                          text_arg(args, "appName"), std::string(base::build_info().version),
                                          base::PortConfig::load().control);
  }
  // A missing count reads as 0 and therefore clears the bar.
  if (name == "permission_taskbar") return permission_taskbar(app, args.value("pending", 0u));
  return std::unexpected(std::string(base::kNotAvailable));
}

}  // namespace td::cloud
