#include <fmt/format.h>

#include "ai/claude/claude_signin.h"
#include "ai/demo/demo_calls.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/json_read.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultMessage = "who am i and what can i do here";
constexpr int kAttempts = 15;
constexpr int kCredentialChecks = 48;
constexpr std::string_view kCredentialsCheck = "test -s /home/velk/.claude/.credentials.json && echo YES || echo NO";


json step_with(std::string_view label, std::string_view endpoint, json params, bool ok,
               std::optional<std::string> detail, std::string_view via) {
  json step = direct_step(label, endpoint, ok);
  if (!params.is_null()) step["params"] = std::move(params);
  if (detail) step["detail"] = std::move(*detail);
  step["via"] = via;
  return step;
}

// One round: typing attempts until the message went in or the sign-in button showed.
struct Round {
  bool submitted = false;
  bool button_seen = false;
};

boost::asio::awaitable<Round> type_round(DemoRun& run, int number, const std::string& message) {
  const auto& calls = run.driver->calls();
  const auto* timing = &run.driver->options();
  base::Clock& clock = run.driver->clock();
  Round round;
  std::string last_error;
  int attempt = 0;
  while (attempt < kAttempts) {
    ++attempt;
    const json typed = co_await calls->type_and_submit(message, 50);
    if (base::json_true(typed, "ok")) {
      round.submitted = true;
      break;
    }
    const json error = typed.is_object() ? typed.value("error", json()) : json();
    last_error = error.is_string() ? error.get<std::string>() : std::string("not ready");
    const json scan = co_await calls->find_auth_button(false);
    if (base::json_true(scan, "button_found")) {
      round.button_seen = true;
      break;
    }
    co_await clock.sleep_for(timing->attempt_pause);
  }
  std::string detail = round.submitted     ? std::string("submitted")
                       : round.button_seen ? std::string("no input: sign-in screen detected")
                                           : std::string(base::utf8_prefix(last_error, 120));
  run.add(step_with(fmt::format("round {}: type + submit \"{}\" ({} attempt{})", number, message, attempt,
                                attempt == 1 ? "" : "s"),
                    "claude_type_and_submit", json{{"message", message}, {"delay_ms", 50}}, round.submitted,
                    std::move(detail), "per-char + retry"));
  co_return round;
}

// Waits for a finished sign-in to leave the credentials file in the workspace, and keeps a copy of
// it on the host for a later restore. Whether the file appeared.
boost::asio::awaitable<bool> wait_for_credentials(const DemoRun& run) {
  const auto& calls = run.driver->calls();
  const auto* timing = &run.driver->options();
  base::Clock& clock = run.driver->clock();
  for (int check = 0; check < kCredentialChecks; ++check) {
    co_await clock.sleep_for(timing->credentials_poll);
    const auto found = co_await calls->exec(std::string(kCredentialsCheck));
    if (!found || found->find("YES") == std::string::npos) continue;
    const auto read = co_await calls->exec(std::string(kClaudeCredentialsRead));
    if (read) {
      const std::string_view text = base::trim(*read);
      if (base::utf8_length(text) > 10) calls->write_backup(std::string(text));
    }
    co_return true;
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<void> run_welcome_payoff(DemoRun& run) {
  const auto& calls = run.driver->calls();
  const auto* timing = &run.driver->options();
  base::Clock& clock = run.driver->clock();
  const std::string message =
      base::trim_white_space(run.text).empty() ? std::string(kDefaultMessage) : run.text;

  const json opened = co_await calls->ensure_open();
  const json via = opened.is_object() ? opened.value("opened_via", json()) : json();
  run.add(step_with("ensure Claude open", "claude_ensure_open()", json::object(), base::json_true(opened, "ok"),
                    "opened_via=" + (via.is_string() ? via.get<std::string>() : std::string("?")), "3-tier"));

  bool delivered = false;
  bool signed_in_once = false;
  for (int number = 1; number <= 2; ++number) {
    const Round round = co_await type_round(run, number, message);
    bool sign_in = round.button_seen;
    if (!sign_in) {
      co_await clock.sleep_for(timing->button_recheck);
      sign_in = base::json_true(co_await calls->find_auth_button(false), "button_found");
    }
    if (!sign_in) {
      delivered = round.submitted;
      if (round.submitted) {
        run.add(step_with("no sign-in button: submitted to an AUTHENTICATED Claude", "claude_find_auth_button",
                          json{{"click", false}}, true, std::nullopt, "scan"));
      } else {
        // The round ran out of attempts without a box or a button: nothing reached Claude.
        run.add(step_with("no sign-in button, and the message was not submitted", "claude_find_auth_button",
                          json{{"click", false}}, false, std::nullopt, "scan"));
      }
      break;
    }

    if (signed_in_once) {
      run.add(json{{"step", "still on sign-in screen after signing in once, stopping"}, {"ok", false}, {"via", "-"}});
      run.fail();
      break;
    }
    run.add(step_with(fmt::format("submit revealed EXPIRED creds → '{}' shown → driving sign-in",
                                  kClaudeSubscriptionLabel),
                      "claude_start_auth", json::object(), true,
                      std::string("a browser opens: auto-clicking Authorize"), "OAuth"));
    (void)co_await calls->start_auth();

    const json authorized = calls->authorize_in_browser(60000, true);
    if (authorized.is_object()) {
      const json log = authorized.value("log", json());
      if (log.is_array()) {
        for (const auto& line : log) {
          if (!line.is_string()) continue;
          run.add(step_with("  · " + line.get<std::string>(), "-", nullptr, true, std::string(), "-"));
        }
      }
    }
    const json click_xy = authorized.is_object() ? authorized.value("click_xy", json()) : json();
    const json window = authorized.is_object() ? authorized.value("window", json()) : json();
    const json blob = authorized.is_object() ? authorized.value("blob_px", json()) : json();
    run.add(step_with(
        "auto-click the browser Authorize button", "claude_authorize_in_browser",
        json{{"fresh", true}, {"timeout_ms", 60000}}, base::json_true(authorized, "ok"),
        fmt::format("clicked_xy={} window={} blob_px={}",
                    authorized.is_object() && authorized.contains("click_xy") ? click_xy.dump() : std::string("-"),
                    window.is_string() ? window.get<std::string>() : std::string("?"),
                    blob.is_number_unsigned() ? blob.get<std::uint64_t>() : std::uint64_t(0)),
        "fresh window + native capture + SendInput"));

    const bool found = co_await wait_for_credentials(run);
    run.add(step_with("wait for browser Authorize (creds file appears) + back up fresh creds", "wsl_exec creds-check",
                      json::object(), found,
                      std::string(found ? "SIGNED IN + creds backed up" : "not completed in ~4min"), "poll"));
    if (!found) {
      run.fail();
      break;
    }
    signed_in_once = true;
    (void)co_await calls->ensure_open();
    co_await clock.sleep_for(timing->after_signin);
  }

  if (!delivered) run.fail();
  json last = direct_step("welcome payoff result", "-", delivered);
  last["detail"] =
      delivered ? "first message delivered to an authenticated Claude" : "message NOT delivered (see steps above)";
  last["via"] = "-";
  run.add(std::move(last));
}

}  // namespace td::ai::demo
