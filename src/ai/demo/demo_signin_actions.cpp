#include <chrono>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai/claude/claude_credentials.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/base64.h"
#include "base/dirs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/json_read.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;

// The vendor's web service whose consent page carries the Authorize button.
constexpr std::string_view kConsentService = "Claude.ai";

// Seconds since the Unix epoch on `clock`, with their fraction.
double epoch_secs(const base::Clock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

json evaluation_step(std::string_view label, std::string_view call, bool ok, std::string detail) {
  return api_step(label, "claude", std::nullopt, call, ok, std::move(detail), "definitive CLI");
}

boost::asio::awaitable<void> verify_auth(DemoRun& run) {
  const std::optional<json> status = co_await claude_auth_status_cli(run.driver->panel());
  if (!status) {
    run.fail();
    run.add(evaluation_step("claude CLI not reachable", "GET /claude/auth-status", false,
                            "`claude auth status --json` returned nothing, CLI missing or workspace down"));
    co_return;
  }
  const bool signed_in = base::json_true(*status, "loggedIn");
  if (!signed_in) run.fail();
  run.add(evaluation_step(signed_in ? "AUTHENTICATED (claude CLI)" : "NOT logged in (claude CLI)",
                          "GET /claude/auth-status (claude auth status --json)", signed_in,
                          fmt::format("loggedIn={} email={} subscription={} authMethod={}", bool_text(signed_in),
                                      base::json_text_or(*status, "email", ""), base::json_text_or(*status, "subscriptionType", ""),
                                      base::json_text_or(*status, "authMethod", ""))));
}

std::string verdict_for(std::string_view state, std::int64_t turns) {
  if (state == "chat") return "AUTHENTICATED: a turn was accepted";
  if (state == "chat-compose") {
    if (turns > 0) return "AUTHENTICATED: turn accepted";
    return "UNVERIFIED: compose box present (a session token exists, not logged out) but NO turn has gone through "
           "yet; the token may be valid OR expired. Type one message to find out: it resolves to chat (valid) or "
           "auth-error-401 / subscription-button (expired).";
  }
  if (state == "auth-error-401") return "TOKEN EXPIRED: re-auth needed";
  if (state == "subscription-button") {
    return fmt::format("LOGGED OUT: needs sign-in (click \"{}\")", kClaudeSubscriptionLabel);
  }
  if (state == "continue-in-browser") return "OAUTH IN PROGRESS: go click Authorize in the browser";
  if (state == "unknown") return "PANEL NOT RENDERED: empty editor (recovery exhausted)";
  return "unrecognized state";
}

boost::asio::awaitable<void> detect_auth_state(DemoRun& run) {
  const json answer = co_await claude_detect_auth_state(run.driver->panel(), true);
  if (answer.is_object() && answer.contains("steps") && answer["steps"].is_array()) {
    for (const json& element : answer["steps"]) {
      std::string label = base::json_text_or(element, "step", "");
      if (element.is_object() && element.contains("state") && element["state"].is_string()) {
        label += " → state=" + element["state"].get<std::string>();
      }
      json step = direct_step(label, "-", true);
      step["via"] = "-";
      run.add(std::move(step));
    }
  }
  const std::string state = base::json_text_or(answer, "state", "?");
  const std::int64_t turns = base::json_signed(answer, "turns").value_or(-1);
  const bool creds = base::json_true(answer, "creds_authenticated");
  const bool rendered = state != "unknown";

  json verdict = direct_step("VERDICT: " + verdict_for(state, turns), "POST /claude/detect-state", rendered);
  verdict["params"] = json{{"recover", true}};
  verdict["detail"] = fmt::format(
      "raw: state={} turns={} creds_on_disk={} (creds_on_disk can false-negative, trust state/turns, not it)", state,
      turns, bool_text(creds));
  verdict["via"] = "state machine";
  run.add(std::move(verdict));

  json legend = direct_step(
      "states: chat=authed · chat-compose=token present, UNVERIFIED until a turn · subscription-button=logged out · "
      "auth-error-401=expired · continue-in-browser=authorize in browser · unknown=panel not rendered",
      "-", true);
  legend["via"] = "legend";
  run.add(std::move(legend));
  if (!rendered) run.fail();
}

boost::asio::awaitable<void> scan_auth_button(DemoRun& run) {
  record_auth_button_answer(run, answer_of(co_await claude_find_auth_button(run.driver->panel().frames(), false)));
}

void authorize_in_browser(DemoRun& run) {
  const bool dry_run = base::trim(run.text) == "dry";
  record_authorize_answer(
      run, answer_of(claude_authorize_in_browser(dry_run ? 8000 : 60000, dry_run, !dry_run, std::nullopt, std::nullopt)),
      dry_run);
}

boost::asio::awaitable<void> wipe_creds(DemoRun& run) {
  const json answer = co_await claude_wipe_creds(run.driver->panel(), true);
  if (!base::json_true(answer, "ok")) run.fail();
  if (answer.is_object() && answer.contains("steps") && answer["steps"].is_array()) {
    for (const json& step : answer["steps"]) run.add(step);
  }
}

std::string backup_expiry_text(std::string_view backup, double now_secs) {
  const json document = json::parse(backup, nullptr, false);
  if (document.is_discarded()) return "expiry unknown";
  const json* holder = &document;
  if (document.is_object() && document.contains("claudeAiOauth")) holder = &document["claudeAiOauth"];
  if (!holder->is_object() || !holder->contains("expiresAt") || !(*holder)["expiresAt"].is_number()) {
    return "expiry unknown";
  }
  const double at = (*holder)["expiresAt"].get<double>();
  const double seconds = at > 1e12 ? at / 1000 : at;
  return fmt::format("backup access-token expires in {:.1f}h", (seconds - now_secs) / 3600);
}

boost::asio::awaitable<void> reinject_creds(DemoRun& run) {
  const std::optional<std::string> file = read_host_credentials(kReplayCredentialsFile);
  const std::string trimmed = file ? std::string(base::trim(*file)) : std::string();
  if (!file || base::utf8_length(trimmed) < 11) {
    run.fail();
    json step = direct_step("reinject creds", "-", false);
    step["detail"] =
        "no Claude creds backup on host (replay-claude-credentials.json): sign in to Claude once so TD can capture it";
    run.add(std::move(step));
    co_return;
  }
  const std::string expiry = backup_expiry_text(trimmed, epoch_secs(run.driver->clock()));

  // The credentials go on the command's standard input; nothing of them is in the command line.
  const workspace::ExecResult written =
      co_await write_workspace_credentials(run.driver->panel().runner(), trimmed, true);
  if (!written) {
    run.fail();
    json step = direct_step("reinject creds", "editor_exec", false);
    step["detail"] = written.error();
    run.add(std::move(step));
    co_return;
  }
  json step = direct_step("reinject creds -> ~/.claude/.credentials.json", "editor_exec (Velk-Workspace)", true);
  step["params"] = json{{"backup", kReplayCredentialsFile}};
  step["detail"] = fmt::format("wrote {} bytes ({})", base::trim(*written), expiry);
  step["via"] = "wsl Velk-Workspace (velk)";
  run.add(std::move(step));

  const auto opened = co_await claude_ensure_open(run.driver->panel());
  json reload = direct_step("reload Claude panel so it re-reads creds (idempotent)", "claude_ensure_open()",
                            opened.has_value());
  reload["detail"] = "opened_via=" + (opened ? base::json_text_or(*opened, "opened_via", "-") : std::string("-"));
  reload["via"] = "idempotent (no duplicate tab)";
  run.add(std::move(reload));
}

}  // namespace

void record_auth_button_answer(DemoRun& run, const json& answer) {
  std::string detail;
  if (base::json_true(answer, "button_found")) {
    detail = fmt::format("FOUND: Claude is LOGGED OUT (button in ctx {})", base::json_signed(answer, "contextIndex").value_or(-1));
  } else {
    const std::string seen = base::json_text_or(answer, "buttons_found", "none");
    detail = fmt::format("not found: Claude appears logged IN (buttons seen: {})", base::utf8_prefix(seen, 80));
  }
  json step = direct_step(fmt::format("scan for '{}' sign-in button", kClaudeSubscriptionLabel),
                          "POST /claude/find-auth-button", true);
  step["params"] = json{{"click", false}};
  step["detail"] = std::move(detail);
  step["via"] = "scan all VS Code contexts (highlights, no click)";
  run.add(std::move(step));
}

void record_authorize_answer(DemoRun& run, const json& answer, bool dry_run) {
  const bool worked = base::json_true(answer, "ok");
  if (answer.is_object() && answer.contains("log") && answer["log"].is_array()) {
    for (const json& line : answer["log"]) {
      if (!line.is_string()) continue;
      json step = direct_step("· " + line.get<std::string>(), "-", true);
      step["detail"] = "";
      step["via"] = "-";
      run.add(std::move(step));
    }
  }
  std::string detail;
  if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string()) {
    detail = answer["detail"].get<std::string>();
  } else {
    const bool has_xy = answer.is_object() && answer.contains("click_xy");
    const std::int64_t blob = std::max<std::int64_t>(base::json_signed(answer, "blob_px").value_or(0), 0);
    detail = fmt::format("window={} click_xy={} blob_px={} saved={}", base::json_text_or(answer, "window", "?"),
                         has_xy ? answer["click_xy"].dump() : "-", blob, base::json_text_or(answer, "saved_png", ""));
  }
  json step = direct_step(dry_run ? fmt::format("DRY: locate the {} Authorize button (no click)", kConsentService)
                                  : fmt::format("fresh consent window → click {} Authorize → verify", kConsentService),
                          "claude_authorize_in_browser", worked);
  step["params"] = json{{"dry_run", dry_run}, {"fresh", !dry_run}};
  step["detail"] = std::move(detail);
  step["via"] = "fresh window + native capture + SendInput";
  run.add(std::move(step));
  if (!worked) run.fail();
}

boost::asio::awaitable<bool> run_signin_action(DemoRun& run) {
  if (run.action == "verify-auth") {
    co_await verify_auth(run);
  } else if (run.action == "detect-auth-state") {
    co_await detect_auth_state(run);
  } else if (run.action == "scan-auth-button") {
    co_await scan_auth_button(run);
  } else if (run.action == "authorize-in-browser") {
    authorize_in_browser(run);
  } else if (run.action == "wipe-creds") {
    co_await wipe_creds(run);
  } else if (run.action == "reinject-claude-creds") {
    co_await reinject_creds(run);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace td::ai::demo
