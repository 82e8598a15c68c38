// test-velk-cli (velk-cli inside the workspace reaches the cloud through this computer's proxy on
// the three routes the agents use) and claude-auth (the Claude tool inside the workspace is signed
// in, with an owner-only backup of its credentials on this computer).

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "setup/steps/setup_steps.h"
#include "base/host_shim.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "setup/cascade/banners.h"
#include "setup/launch/first_run.h"
#include "setup/steps/proving_steps.h"
#include "setup/steps/scripts.h"
#include "shell/app_shell.h"
#include "core/workspace/exec/command_forms.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::setup {

namespace {

using Machine = std::shared_ptr<const workspace::MachineExec>;
using nlohmann::json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string output_or_empty(const Exec& out) { return out ? *out : std::string(); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

// ---- test-velk-cli ----

bool ferrin_answer_ok(const std::string& out) {
  if (base::trim(out).empty()) return false;
  const std::string lower = base::to_lower(out);
  for (const char* broken : {"401", "unauthorized", "\"error\"", "refused", "timed out"}) {
    if (contains(lower, broken)) return false;
  }
  return true;
}

struct ProbeAnswer {
  bool answered = false;
  bool browser_connected = false;
};

ProbeAnswer tessaren_probe_answer(const std::string& out) {
  ProbeAnswer answer;
  const auto open = out.find('{');
  if (open == std::string::npos) return answer;
  const auto close = out.rfind('}');
  if (close == std::string::npos || close < open) return answer;
  const json document = json::parse(out.substr(open, close - open + 1), nullptr, false);
  if (!document.is_object()) return answer;
  answer.answered = document.contains("sse_connections") || document.contains("browser_connected");
  const auto connected = document.find("browser_connected");
  answer.browser_connected = connected != document.end() && connected->is_boolean() && connected->get<bool>();
  return answer;
}

// ---- claude-auth ----

constexpr const char* kCredentialsTest = "test -s /home/velk/.claude/.credentials.json && echo YES || echo NO";

// The backup is only worth restoring when it is more than a stub.
bool substantial(std::string_view text) { return base::utf8_length(text) > 10; }

std::optional<std::string> text_member(const json& document, const char* name) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find(name);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class Fn>
auto blocking(const char* name, Fn fn) {
  return base::post_blocking(name, std::move(fn));
}

boost::asio::awaitable<bool> credentials_present(Machine machine) {
  auto test = [machine] { return machine->dexec(kCredentialsTest); };
  const Exec out = co_await blocking("claude-credentials-test", std::move(test));
  co_return out && contains(*out, "YES");
}

boost::asio::awaitable<Exec> control_post(net::HttpClient http, std::string path, std::string body,
                                          std::chrono::milliseconds limit) {
  auto post = [http = std::move(http), path = std::move(path), body = std::move(body), limit] {
    return post_to_control(http, path, body, limit);
  };
  co_return co_await blocking("claude-auth-control", std::move(post));
}

std::string open_url_body(const std::string& url, const char* trigger) {
  return json{{"must_show", true}, {"trigger", trigger}, {"url", url}}.dump();
}

void delete_backup() {
  std::error_code ignored;
  std::filesystem::remove(base::dirs_path_pub(kClaudeBackupFile), ignored);
}

boost::asio::awaitable<void> rearm_signin(const SetupSteps& steps, WslStepLog& log, const ProvingOptions& timing) {
  log.log(
      "  ⚠ The sign-in link went dead before you finished (the host to workspace loopback flapped, so the callback had "
      "nowhere to land). Starting a FRESH sign-in and reopening it, no action needed from you.");
  const Exec answer = co_await control_post(steps.http(), "/claude/cli-auth/start", "{}", timing.control_request_limit);
  const json document = answer ? json::parse(*answer, nullptr, false) : json();
  if (const auto url = text_member(document, "url")) {
    co_await control_post(steps.http(), "/open-url", open_url_body(*url, "claude-auth-rearm"), timing.control_request_limit);
    log.log("  · A fresh Claude sign-in is open in your browser. Click Authorize there.");
  } else {
    log.log("  · Could not re-arm the sign-in automatically; re-run this step if no page appears.");
  }
}

// A work-user bash command line that gets `input` on its standard input (the only way a secret
// reaches the workspace).
Exec velk_with_stdin(const workspace::MachineExec& machine, const std::string& command, const std::string& input) {
  return machine.with_stdin({"-d", std::string(workspace::kMachineName), "-u", "velk", "--", "bash", "-lc", command},
                            input, std::chrono::seconds(60));
}

// Brings set-up's window to the front when there is one.
void raise_foreground(const shell::AppHandle& app) {
  if (!app) return;
  if (const auto target = foreground_target(app)) {
    (void)app->show_window(*target);
    (void)app->focus_window(*target);
  }
}

}  // namespace

StepResult test_velk_cli(const SetupSteps& steps, const shell::AppHandle& app) {
  const auto machine = std::make_shared<const workspace::MachineExec>(steps.exec());
  const workspace::EnvironmentRefresh& environment = steps.workspace().environment;
  const ProvingOptions& timing = steps.options().proving;
  WslStepLog log("test-velk-cli", app, steps.clock());
  const base::PortConfig ports = base::PortConfig::load();
  const std::string url = environment.host_url(ports.proxy);
  const std::string quoted = base::shell_quote(url);
  log.log(
      "Verifying velk-cli reaches Velk via the proxy (ferrin path + tessaren proxy reachability). The browser-SSE "
      "readiness is gated later, at Welcome, where the workspace pane mounts.");

  bool ferrin_ok = false;
  bool tessaren_ok = false;
  bool ai_shell_ok = false;
  const int attempts = timing.velk_cli_attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    (void)environment.refresh(ports);
    if (!ferrin_ok) {
      const std::string out = output_or_empty(
          machine->dexec(fmt::format("VELK_FERRIN_URL={} timeout 15 velk-cli ferrin user get 2>&1 | head -4", quoted)));
      ferrin_ok = ferrin_answer_ok(out);
      log.log(fmt::format("  [{}/{}] ferrin path (velk-cli ferrin user get): {}", attempt, attempts,
                          ferrin_ok ? "✓ OK" : "… not yet"));
    }
    if (!tessaren_ok) {
      const std::string out = output_or_empty(machine->dexec(fmt::format(
          "VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 15 velk-cli tessaren probe 2>&1 | head -20", quoted)));
      const ProbeAnswer probe = tessaren_probe_answer(out);
      const std::string lower = base::to_lower(out);
      tessaren_ok = probe.answered && !contains(lower, "refused") && !contains(lower, "timed out");
      log.log(fmt::format(
          "  [{}/{}] tessaren proxy reachability (velk-cli tessaren probe answered={}, browser_connected={}, expected "
          "false here): {}",
          attempt, attempts, yes_no(probe.answered), yes_no(probe.browser_connected),
          tessaren_ok ? "✓ OK (proxy + velk-cli plumbing works)" : "… not yet"));
    }
    if (!ai_shell_ok) {
      const std::string out = output_or_empty(machine->dexec_root("systemctl show code-server -p Environment 2>/dev/null"));
      ai_shell_ok = contains(out, "VELK_FERRIN_URL=" + url) && contains(out, "VELK_TESSAREN_URL=" + url);
      log.log(fmt::format(
          "  [{}/{}] AI-shell env (code-server service → non-login child shells inherit the live proxy): {}", attempt,
          attempts, ai_shell_ok ? "✓ OK" : "… not yet (drop-in restart pending)"));
    }
    if (ferrin_ok && tessaren_ok && ai_shell_ok) break;
    steps.pause(timing.velk_cli_pause);
  }

  const std::string fallback =
      output_or_empty(machine->dexec("env -u VELK_FERRIN_URL -u VELK_TESSAREN_URL timeout 15 velk-cli tessaren probe "
                                      "2>&1 | head -6"));
  const bool fallback_works = contains(fallback, "sse_connections") || contains(fallback, "browser_connected");
  const std::string version = output_or_empty(machine->dexec("velk-cli --version 2>/dev/null | head -1"));
  log.log(fmt::format("  (info) env-less file fallback (velk-cli ≥0.5.12 + ~/.velk/td-proxy-url): {}: {}",
                      fallback_works ? "✓ works" : "not active yet", base::trim(version)));

  if (ferrin_ok && tessaren_ok && ai_shell_ok) {
    log.log(
        "  ✓ GATE PASSED: velk-cli reaches Velk on ALL three: ferrin path, tessaren proxy, AND the AI-shell "
        "(code-server) env. Browser-SSE mutation-readiness is gated at Welcome.");
    return log.finish();
  }
  log.log(fmt::format(
      "  ✗ GATE FAILED after {} attempts (ferrin_ok={}, tessaren_ok={}, ai_shell_ok={}). velk-cli can't reach Velk "
      "through the proxy, env/proxy/api-key issue (ai_shell_ok=false means the AI's non-login shells would escape to "
      "the real cloud). HALTING.",
      attempts, yes_no(ferrin_ok), yes_no(tessaren_ok), yes_no(ai_shell_ok)));
  return std::unexpected(log.finish());
}

boost::asio::awaitable<ClaudeAuthVerdict> claude_cli_authed(const SetupSteps& steps) {
  const Machine machine = std::make_shared<const workspace::MachineExec>(steps.exec());
  const ProvingOptions& timing = steps.options().proving;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto status = [machine] { return machine->dexec_long("timeout 25 claude auth status --json 2>&1", 35); };
    const Exec out = co_await blocking("claude-auth-status", std::move(status));
    const json document = json::parse(base::trim(output_or_empty(out)), nullptr, false);
    if (!document.is_discarded()) {
      bool signed_in = false;
      std::string method = "?";
      if (document.is_object()) {
        const auto logged = document.contains("loggedIn") ? document.find("loggedIn") : document.find("logged_in");
        signed_in = logged != document.end() && logged->is_boolean() && logged->get<bool>();
        if (auto text = text_member(document, "authMethod")) {
          method = *text;
        } else if (auto snake = text_member(document, "auth_method")) {
          method = *snake;
        }
      }
      co_return ClaudeAuthVerdict{signed_in, fmt::format("loggedIn={} authMethod={}", yes_no(signed_in), method)};
    }
    if (attempt == 1) co_await steps.wait(timing.claude_status_retry);
  }
  co_return ClaudeAuthVerdict{false,
                              "claude auth status --json returned no/invalid JSON (token dead or CLI not ready)"};
}

boost::asio::awaitable<StepResult> claude_auth(const SetupSteps& steps, shell::AppHandle app) {
  const Machine machine = std::make_shared<const workspace::MachineExec>(steps.exec());
  const SigninBanners& banners = steps.signin().banners;
  const ProvingOptions& timing = steps.options().proving;
  WslStepLog log("claude-auth", app, steps.clock());
  auto make_folder = [machine] { return machine->dexec("mkdir -p /home/velk/.claude"); };
  (void)co_await blocking("claude-folder", std::move(make_folder));

  if (const auto backup = base::read_text_file(base::dirs_path_pub(kClaudeBackupFile))) {
    const std::string text(base::trim(*backup));
    if (substantial(text)) {
      log.log("Restoring saved Claude credentials from backup...");
      // The credentials travel on standard input only: never in a command line a process list or
      // a trace shows.
      auto restore = [machine, text] {
        return velk_with_stdin(*machine, workspace::stdin_keeping_proof(claude_credentials_restore_script()), text);
      };
      (void)co_await blocking("claude-restore", std::move(restore));
    }
  }

  if (co_await credentials_present(machine)) {
    log.log("Verifying the stored Claude token with the LIVE CLI (claude auth status --json), NOT the creds file...");
    const ClaudeAuthVerdict verdict = co_await claude_cli_authed(steps);
    if (verdict.signed_in) {
      log.log(fmt::format("  ✓ Claude token VERIFIED LIVE, authenticated ({}). The first-message step will work.",
                          verdict.detail));
      co_return log.finish();
    }
    log.log(fmt::format(
        "  ✗ Stored token FAILED the live check ({}), DEAD even though the creds file looked fine. Discarding it; a "
        "fresh sign-in is required.",
        verdict.detail));
    auto discard = [machine] { return machine->dexec("rm -f /home/velk/.claude/.credentials.json"); };
    (void)co_await blocking("claude-discard", std::move(discard));
    delete_backup();
  }

  log.log("No usable saved credentials. Signing in to Claude now (this step is the authentication gate).");
  log.log("Asking the Claude CLI for a sign-in link (claude auth login: the CLI's own sign-in, no DOM scraping)...");
  const Exec started = co_await control_post(steps.http(), "/claude/cli-auth/start", "", timing.claude_start_limit);
  std::optional<std::string> url;
  if (!started) {
    log.log(fmt::format("  · The CLI sign-in request failed ({}).", started.error()));
  } else {
    json answer;
    std::string unreadable;
    try {
      answer = json::parse(*started);
    } catch (const json::parse_error& e) {
      unreadable = e.what();
    }
    if (!unreadable.empty()) {
      log.log(fmt::format("  · Could not read the CLI sign-in response ({}).", unreadable));
    } else if (answer.is_object() && answer.contains("ok") && answer["ok"] == true) {
      url = text_member(answer, "url");
    } else if (answer.is_object() && answer.contains("blocked")) {
      const std::string message = text_member(answer["blocked"], "message")
                                      .value_or("This computer cannot reach the workspace loopback; the sign-in "
                                                "callback cannot land.");
      log.log(fmt::format("  ✗ Sign-in preflight found a blocker: {}", message));
      co_await banners.show_claude_prompt(app, message);
      co_return std::unexpected(log.finish());
    } else {
      log.log(fmt::format("  · The Claude CLI could not start a sign-in ({}).",
                          text_member(answer, "error").value_or("no reason given")));
    }
  }
  if (!url) {
    log.log(
        "  ⤷ The Claude CLI did not return a sign-in link (a non-subscription account, or the CLI was not ready in "
        "time). Falling back to the in-editor sign-in, which runs in the Welcome step.");
    co_return log.finish();
  }

  log.log_needs_user_kind("Opening the Claude sign-in in your browser. Approve it there and setup carries on by itself.",
                          "claude-signin");
  (void)co_await control_post(steps.http(), "/open-url", open_url_body(*url, "claude-auth"), timing.control_request_limit);
  co_await banners.show_claude_prompt(
      app,
      "Click Authorize in the browser window that just opened. That is it: the sign-in completes by itself and setup "
      "continues automatically.");
  log.log_needs_user_kind("Waiting for you to click Authorize in your browser to finish signing in to Claude.",
                          "claude-signin");

  bool signed_in = false;
  int rearms = 0;
  for (int tick = 1; tick <= timing.authorize_ticks; ++tick) {
    co_await steps.wait(timing.authorize_tick);
    if (co_await credentials_present(machine)) {
      signed_in = true;
      break;
    }
    if (tick % 60 == 0) log.log(fmt::format("  · Still waiting for you to click Authorize ({} min in)…", tick / 60));
    if (tick % 30 == 0 && rearms < 2) {
      auto login_running = [machine] {
        return machine->dexec("pgrep -f 'claude auth login' >/dev/null 2>&1 && echo YES || echo NO");
      };
      const Exec running = co_await blocking("claude-login-check", std::move(login_running));
      if (running && !contains(*running, "YES")) {
        ++rearms;
        co_await rearm_signin(steps, log, timing);
      }
    }
  }

  if (!signed_in) {
    log.log(
        "  ✗ The Claude sign-in did not complete within 15 minutes. This step is a gate, so setup pauses here until "
        "you sign in.");
    co_await banners.show_claude_prompt(
        app,
        "The Claude sign-in has not finished yet. Hit Retry below: a fresh Authorize page opens in your browser, one "
        "click there and the sign-in completes by itself.");
    co_return std::unexpected(log.finish());
  }

  co_await banners.clear(app);
  raise_foreground(app);
  log.log("  ✓ Claude is signed in. Authentication gate PASSED.");
  auto read_credentials = [machine] { return machine->dexec("cat /home/velk/.claude/.credentials.json 2>/dev/null"); };
  const Exec credentials = co_await blocking("claude-credentials-read", std::move(read_credentials));
  if (credentials) {
    const std::string text(base::trim(*credentials));
    if (substantial(text)) {
      if (auto saved = write_claude_backup(text); !saved) {
        base::log("[claude-auth] the credentials backup was not saved: {}", saved.error());
      }
    }
  }
  const ClaudeAuthVerdict verdict = co_await claude_cli_authed(steps);
  log.log(fmt::format("  ✓ live CLI check: {} (CLI + extension share these credentials).", verdict.detail));
  co_return log.finish();
}

void add_proving_steps(const SetupSteps& steps, StepBodies& bodies) {
  bodies.steps["activate-editor"] = [&steps](shell::AppHandle app, std::string) {
    return activate_editor(steps, std::move(app));
  };
  bodies.steps["claude-auth"] = [&steps](shell::AppHandle app, std::string) { return claude_auth(steps, std::move(app)); };
  bodies.steps["test-velk-cli"] =
      blocking_body([&steps](const shell::AppHandle& app, const std::string&) { return test_velk_cli(steps, app); });
}

}  // namespace td::setup
