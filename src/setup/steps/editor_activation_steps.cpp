// activate-editor: waits for the cloud sign-in (as long as it takes; dropping the step ends the
// wait), binds the workspace to this launch, then proves that the editor extension's control API
// answers, with at most one reload at the start and one re-bind while waiting.

#include <filesystem>

#include <fmt/format.h>

#include "core/ai/ai.h"
#include "setup/steps/setup_steps.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "cloud/session_check.h"
#include "cloud/sign_in_intents.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/claude_auth_probe.h"
#include "setup/cascade/setup_helpers.h"
#include "setup/gates/editor_gates.h"
#include "setup/steps/proving_steps.h"
#include "core/telemetry/telemetry.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/velk_services.h"

namespace td::setup {

namespace {

constexpr const char* kStepId = "activate-editor";
constexpr std::uint32_t kReopenLimit = 3;


// The user-wait span of the sign-in: closed when the wait ends, and also when the runner drops
// the step in the middle of it.
class SigninWaitSpan {
 public:
  explicit SigninWaitSpan(const telemetry::CascadeRecorder& events) : events_(events) {
    events_.wait_start("signin", kStepId);
  }
  ~SigninWaitSpan() { close(); }
  SigninWaitSpan(const SigninWaitSpan&) = delete;
  SigninWaitSpan& operator=(const SigninWaitSpan&) = delete;
  void close() {
    if (!open_) return;
    open_ = false;
    events_.wait_end("signin");
  }

 private:
  const telemetry::CascadeRecorder& events_;
  bool open_ = true;
};

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::uint64_t whole_secs(std::chrono::steady_clock::duration elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The control API of the editor extension answers (a detached extension host does not count).
boost::asio::awaitable<bool> editor_api_live(const SetupSteps& steps) {
  auto probe = [&gates = steps.editor_gates()] { return gates.editor_api_answers(); };
  co_return co_await base::post_blocking("editor-api-probe", std::move(probe));
}

std::string banner_text(bool expired, bool window_open, std::uint32_t reopens) {
  if (expired) {
    return "The sign-in link timed out while you were away. Press the button below and I will open a fresh one; "
           "setup carries on the moment you are signed in.";
  }
  if (window_open) {
    return "I opened the Velk sign-in in your browser. Finish it there: it approves automatically once you're signed "
           "in. Tessaren Desktop is waiting and will set up everything else the moment you're done.";
  }
  if (reopens < kReopenLimit) {
    return "The Velk sign-in window closed, so I am opening it again. Finish it there and I will carry on setting up "
           "by myself.";
  }
  return "The Velk sign-in window is closed. Press the button below when you are ready and I will open it again.";
}

// Waits until the sign-in poller has written the session file; no limit of its own.
boost::asio::awaitable<void> wait_for_signin(const SetupSteps& steps, shell::AppHandle app, WslStepLog& log,
                                             const std::filesystem::path& session) {
  const ProvingOptions& timing = steps.options().proving;
  const cloud::SignInIntents& intents = steps.signin().intents;
  const ai::BrowserCensus& browsers_now = steps.signin().browsers;
  const SigninWindow& window = steps.signin().window;
  const SigninBanners& banners = steps.signin().banners;
  log.log_needs_user_kind("Waiting for you to finish signing in to Velk. I opened it in your browser.", "velk-signin");
  SigninWaitSpan span(steps.signin().events);
  std::uint32_t ticks = 0;
  std::uint32_t reopens = 0;
  std::optional<std::uint32_t> closed_since;
  bool expiry_noted = false;
  std::optional<std::string> last_banner;
  for (bool first = true;; first = false) {
    if (!first) {
      ++ticks;
      if (ticks % 60 == 0) {
        log.log(fmt::format("  … still waiting for sign-in ({}m), finish the Approve step in your browser and I'll "
                            "continue automatically.",
                            ticks / 60));
      }
    }
    if (file_exists(session)) {
      span.close();
      log.log(fmt::format("  ✓ signed in after {}m: continuing.", ticks / 60));
      co_return;
    }

    const std::optional<std::int64_t> secs_left = intents.secs_left();
    const bool expired = secs_left && *secs_left <= 0;
    if (!expiry_noted && expired) {
      expiry_noted = true;
      base::log(
          "[auth] the Velk sign-in link expired while we were still waiting: not opening another window, the card "
          "offers a fresh one");
      last_banner.reset();
    }

    auto ask_browsers = [state = browsers_now.state] { return state(); };
    const nlohmann::json browsers = co_await base::post_blocking("signin-browser-state", std::move(ask_browsers));
    const auto open_member = browsers.is_object() ? browsers.find("browser_open") : browsers.end();
    const bool window_open = browsers.is_object() && open_member != browsers.end() && open_member->is_boolean() &&
                             open_member->get<bool>();
    if (window_open) {
      closed_since.reset();
    } else {
      if (!closed_since) closed_since = ticks;
      if (ticks >= *closed_since + 3 && !expired && reopens < kReopenLimit) {
        ++reopens;
        co_await window.reopen(app, reopens, kReopenLimit);
        closed_since = ticks + 12;
      }
    }

    std::string text = banner_text(expiry_noted && expired, window_open, reopens);
    if (text != last_banner) {
      last_banner = text;
      co_await banners.show_waiting(app, "Signing in to Velk", std::move(text));
    }
    co_await steps.wait(timing.signin_tick);
  }
}

// Binds the workspace to this launch; every failure here is a warning.
boost::asio::awaitable<void> bind_workspace(const SetupSteps& steps, shell::AppHandle app, WslStepLog& log,
                                            const std::filesystem::path& session) {
  const ProvingOptions& timing = steps.options().proving;
  const base::PortConfig ports = base::PortConfig::load();
  auto refresh = [refresh = steps.workspace().environment.refresh, ports] { return refresh(ports); };
  const auto refreshed = co_await base::post_blocking("activate-env-refresh", std::move(refresh));
  if (refreshed) {
    log.log(fmt::format("  ✓ workspace env bound to this launch (proxy :{}, {} vars)", ports.proxy, *refreshed));
  } else {
    log.log(fmt::format("  ⚠ workspace env not written: {}", refreshed.error()));
  }

  // Returns once code-server answers again after a drop-in restart (bounded there).
  auto wait_code_server = [&log, &gates = steps.editor_gates()] { gates.wait_code_server_after_restart(log); };
  co_await base::post_blocking("activate-code-server-wait", std::move(wait_code_server));

  // Read once and handed on as it is: the token goes nowhere but the workspace's key files.
  std::optional<std::string> token;
  if (auto text = base::read_text_file(session)) {
    const std::string_view trimmed = base::trim(*text);
    if (!trimmed.empty()) token = std::string(trimmed);
  }
  const bool have_token = token.has_value();
  auto write_key = [ensure = steps.services().keys.ensure, token = std::move(token)] { return ensure(token); };
  const auto keyed = co_await base::post_blocking("activate-api-key", std::move(write_key));
  if (!keyed) {
    log.log(fmt::format("  ⚠ api key persistence: {}", keyed.error()));
  } else if (!have_token) {
    log.log("  ⚠ no session token yet; api key machinery installed, token lands at next launch");
  } else {
    log.log("  ✓ api key written through (tools authenticate)");
  }

  auto relay = [start = steps.services().velk.start_relay] { return start(); };
  const auto relayed = co_await base::post_blocking("activate-relay", std::move(relay));
  if (relayed) {
    log.log("  ✓ relay ensured (:8765/:8766)");
  } else {
    log.log(fmt::format("  ⚠ relay: {}", relayed.error()));
  }

  co_await steps.signin().banners.clear(app);
  co_await steps.wait(timing.after_binding);
}

}  // namespace

boost::asio::awaitable<StepResult> activate_editor(const SetupSteps& steps, shell::AppHandle app) {
  const ProvingOptions& timing = steps.options().proving;
  const EditorReload& reload = steps.signin().reload;
  WslStepLog log(kStepId, app, steps.clock());
  const std::filesystem::path session = base::dirs_path_pub("tessaren-session.txt");

  auto check = [check = steps.signin().session.check] { return check(); };
  const std::string verdict = co_await base::post_blocking("velk-session-check", std::move(check));
  if (verdict == "dead") log.log("  the saved Velk sign-in has expired: asking you to sign in again");
  if (!file_exists(session)) co_await wait_for_signin(steps, app, log, session);

  co_await bind_workspace(steps, app, log, session);

  if (co_await editor_api_live(steps)) {
    log.log("  ✓ :8821 editor-control API already live, velk-vscode activated (no reload needed)");
    co_await note_editor_loaded_if_mirrored();
    co_return log.finish();
  }

  log.log(
      "Reloading editor iframe + verifying the :8821 editor-control API is live (velk-vscode is baked; this proves it "
      "activated)...");
  const auto spacing = static_cast<std::uint64_t>(timing.reload_spacing.count());
  const std::uint64_t since = reload.secs_since();
  if (editor_reload_due(since, spacing)) {
    reload.request(app);
  } else {
    log.log(fmt::format(
        "  … the editor was reloaded {} s ago and may still be loading: waiting for that load instead of reloading "
        "again",
        since));
  }

  const auto probe_start = steps.clock().now();
  const auto rebind_after = static_cast<std::uint64_t>(timing.rebind_after.count());
  bool rebound = false;
  while (true) {
    if (co_await editor_api_live(steps)) {
      log.log(fmt::format("  ✓ :8821 editor-control API live after ~{}s, velk-vscode loaded",
                          whole_secs(steps.clock().now() - probe_start)));
      co_await note_editor_loaded_if_mirrored();
      co_return log.finish();
    }
    if (steps.clock().now() - probe_start >= timing.editor_limit) break;
    co_await steps.wait(timing.editor_probe_pause);
    const std::uint64_t waited = whole_secs(steps.clock().now() - probe_start);
    if (!rebound && waited >= rebind_after && editor_reload_due(reload.secs_since(), rebind_after)) {
      rebound = true;
      log.log(fmt::format(
          "  … one re-bind of the editor iframe (still waiting ~{}s for the extension to activate; NOT reloading "
          "repeatedly, each reload restarts the extension host)",
          waited));
      reload.request(app);
    }
  }

  switch_to_nat_once(log, "the editor did not load");
  log.log(fmt::format("  ✗ :8821 never answered after ~{}s, the velk-vscode extension did not load. HALTING.",
                      timing.editor_limit.count()));
  co_return std::unexpected(log.finish());
}

}  // namespace td::setup
