// The three steps about the companion bridge app and the workspace relay. The app is optional: its
// step always ends well and leaves the rest to the bridge keeper; the direct-connect check fails
// only when a bridge answered once and then went quiet; the relay check is a gate.

#include <fmt/format.h>

#include "base/port_config.h"
#include "setup/steps/setup_steps.h"
#include "base/text.h"
#include "core/bridge/bridge.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "setup/cascade/step_log.h"
#include "setup/steps/bring_up_steps.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/services/workspace_relay.h"

namespace td::setup {

namespace {

// Without a way into the workspace there is no direct connect to find.
bool direct_ok(const std::expected<nlohmann::json, bridge::BridgeRefusal>& record) {
  if (!record) return false;
  const nlohmann::json& answer = *record;
  // The order matters: contains() must come before the const operator[], which may not be used
  // with an absent key, and is_boolean() before get<bool>(), which throws on another type.
  return answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
}

// A failed check of the process table counts as "not running".
bool bridge_process_running(const bridge::BridgeClient& client) {
  try {
    // A client without a process_running callback counts as not running, and nothing is called.
    return client.process_running && client.process_running();
  } catch (...) {
    return false;
  }
}

}  // namespace

// Works from the cheapest case to the dearest: a bridge that answers, one that is installed, one
// running without an install, and last a download. Each path ends in log.finish() as a success, so
// a missing or silent bridge never stops the set-up.
StepResult ensure_velk_bridge_cli(const SetupSteps& steps, const shell::AppHandle& app) {
  const auto client = bridge::bridge_client().get();
  const BringUpOptions& timing = steps.options().bring_up;
  WslStepLog log("ensure-velk-bridge-cli", app, steps.clock());
  if (client->is_alive()) {
    log.log("  ✓ Velk Bridge is running and answering on this computer");
    if (const auto version = client->installed_version()) {
      log.log(fmt::format("  Installed Velk Bridge: {} (it updates itself)", *version));
    }
    return log.finish();
  }
  log.log("Velk Bridge is not running yet.");

  if (client->installed()) {
    log.log(fmt::format("  Installed Velk Bridge: {}",
                        client->installed_version().value_or("(version not in the file name)")));
  } else if (bridge_process_running(*client)) {
    // Nothing is installed on this path, so the start below is passed over and only the wait for
    // an answer remains.
    log.log("  A Velk Bridge you started yourself is starting up; Tessaren leaves it as it is.");
  } else {
    log.log("  Downloading Velk Bridge for Linux from the wiki (about 150 MB)...");
    // The result has three outcomes: an error when the install failed, an empty optional when no
    // build is published, and a version when one was installed. The outer and inner values are
    // therefore tested separately, and only then is **installed read.
    const auto installed = client->install_latest();
    if (!installed) {
      log.log(fmt::format("  ⚠ Velk Bridge could not be installed: {}", installed.error()));
      log.log("    Skipped; Tessaren tries again in the background. The workspace and the editor do not need it.");
      return log.finish();
    }
    if (!*installed) {
      // The session key only picks the wording. Signed in or not, the step ends here without
      // waiting, since there is no bridge to start.
      if (workspace::read_session_key()) {
        log.log("  · No Velk Bridge for Linux is published for your account yet. Skipped; Tessaren checks again "
                "every 30 minutes.");
      } else {
        log.log("  · No Velk Bridge for Linux is published for everyone yet. Tessaren checks again right after you "
                "sign in to Velk, and installs it then if your account has it.");
      }
      log.log("    Desktop features that go through the Bridge (screenshots, file transfer to the desktop, KiCad, "
              "vrix) wait for it.");
      return log.finish();
    }
    log.log(fmt::format("  ✓ installed Velk Bridge {} (checked against the published sha256)", **installed));
  }

  // Both questions are asked here again because the branch above may just have installed the app.
  // The process check keeps a second copy from being started while one is already coming up.
  if (client->installed() && !bridge_process_running(*client)) {
    // A failed start is only logged. The wait below still runs, so a bridge that comes up some
    // other way is noticed.
    if (auto started = client->start_hidden(); !started) {
      log.log(fmt::format("  ⚠ could not start Velk Bridge: {}", started.error()));
    } else {
      log.log("  Starting Velk Bridge hidden (it lives in the tray; Tessaren opens it for you)");
    }
  }

  // The pause comes before the probe because is_alive() already said no on entry. With the
  // defaults, 24 waits of 5 s make the 2 minutes named below; an answer on the third wait is
  // logged as 15s. The figure is computed from a fixed 5, so it fits only while bridge_wait_pause
  // stays at 5000 ms.
  for (int wait = 1; wait <= timing.bridge_waits; ++wait) {
    steps.pause(timing.bridge_wait_pause);
    if (client->is_alive()) {
      log.log(fmt::format("  ✓ Velk Bridge is answering after {}s", 5 * wait));
      return log.finish();
    }
  }
  log.log("  ⚠ Velk Bridge did not answer within 2 minutes; Tessaren keeps starting it in the background");
  return log.finish();
}

StepResult test_direct_connect(const SetupSteps& steps, const shell::AppHandle& app) {
  const auto client = bridge::bridge_client().get();
  const BringUpOptions& timing = steps.options().bring_up;
  WslStepLog log("test-direct-connect", app, steps.clock());
  // This first check decides whether the gate applies at all. If it fails, the step ends well;
  // only after it has succeeded can the loop below halt the set-up.
  if (!direct_ok(client->check_workspace_direct())) {
    log.log("  · Skipped on Linux: no Velk Bridge on this desktop, so there is no direct connect to test.");
    return log.finish();
  }
  log.log("Testing container→desktop direct connect (velk-bridge-cli ping)...");
  // Probes before it pauses, so an immediate answer is logged as 0s and one on the third check as
  // 10s. The pause also follows the last check, which makes 12 times 5 s, the 60s in the message.
  for (int check = 0; check < timing.direct_checks; ++check) {
    if (direct_ok(client->check_workspace_direct())) {
      log.log(fmt::format("  ✓ direct connect OK after {}s (vd::check_workspace_direct)", 5 * check));
      return log.finish();
    }
    steps.pause(timing.direct_check_pause);
  }
  log.log("  ✗ direct connect (velk-bridge-cli ping) NOT confirmed in 60s, the workspace can't reach Velk Bridge on "
          "this host. HALTING (this step is a gate).");
  // Wrapping the log text in std::unexpected is what turns the result into a failure; the text
  // itself is the same kind the good path returns.
  return std::unexpected(log.finish());
}

StepResult test_relay(const SetupSteps& steps, const shell::AppHandle& app) {
  const BringUpOptions& timing = steps.options().bring_up;
  WslStepLog log("test-relay", app, steps.clock());
  const base::PortConfig ports = base::get_runtime_ports();
  log.log("Testing relay via code-server proxy...");

  // A relay that does not answer here does not end the step. Its port is still probed through the
  // editor, and the flag returns in the closing diagnosis as inner=up or inner=down.
  const workspace::CheckedRelayPorts relay = steps.services().relay.ensure_alive();
  log.log(fmt::format("  relay inside the workspace :{}: {}", relay.http,
                      relay.answers ? "answering" : "NOT answering after a restart"));

  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/proxy/{}/health", ports.hostname, ports.code_server, relay.http);
  request.timeout = timing.relay_request_limit;
  // A redirect is kept as the answer itself. A 302 therefore fails the 2xx test and is recorded as
  // "status302", rather than some other page's 200 passing for the relay's.
  request.follow_redirects = false;
  // The editor's listener must be the desktop user's or the workspace's: another account's answer
  // is refused before a byte goes out, and counts as not reached.
  request.check_connection = net::loopback_distrust;
  std::string last_error;
  bool reached = false;
  // With the defaults, nine attempts that each run into the 5 s limit and the 5 s pause take about
  // 90 s. The same request object serves each attempt.
  for (int attempt = 1; attempt <= timing.relay_attempts; ++attempt) {
    const auto answer = net::exchange(request);
    if (answer && answer->status >= 200 && answer->status < 300) {
      log.log(fmt::format("  ✓ Relay HTTP: {}", base::trim(answer->body)));
      reached = true;
      break;
    }
    // An answer outside 2xx still proves that something replied, so its status is kept apart from
    // the transport failures. Only the latest reason survives into the final line.
    if (answer) {
      last_error = fmt::format("status{}", answer->status);
    } else if (answer.error().kind == net::HttpFailure::Kind::timed_out) {
      last_error = "timeout";
    } else if (answer.error().kind == net::HttpFailure::Kind::refused) {
      last_error = "refused";
    } else {
      last_error = "error";
    }
    // Reports on attempts 3, 6 and 9 only, so the log shows progress without a line for each try.
    if (attempt % 3 == 0) {
      log.log(fmt::format("  … relay not reachable through the editor yet ({}), retrying", last_error));
    }
    steps.pause(timing.relay_attempt_pause);
  }
  if (reached) {
    log.log("  ✓ relay reachable; desktop file-transfer path ready");
    return log.finish();
  }
  log.log(fmt::format("  relay probe: inner={} proxy={}", relay.answers ? "up" : "down", last_error));
  log.log("  ✗ relay not reachable through the code-server proxy, HALTING (this step is a gate, not swallowed).");
  return std::unexpected(log.finish());
}

}  // namespace td::setup
