#pragma once

// The set-up steps that prove the workspace is usable by the user and the agents:
// activate-editor (the cloud sign-in wait, binding the workspace to this launch, the editor
// extension's control API), test-velk-cli (velk-cli reaches the cloud through the proxy on its
// three routes) and claude-auth (the Claude tool inside the workspace is signed in, with a backup
// of its credentials on the host). Every wait goes through the clock of the set-up steps' owner
// (setup_steps.h) and every limit comes from its options.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "net/http_client.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"

namespace td::setup {

class SetupSteps;

struct ProvingOptions {
  // activate-editor: one pass of the sign-in wait, the settling time after the binding, the
  // editor API's wait with its probe spacing, the one re-bind and the reload spacing.
  std::chrono::milliseconds signin_tick{1000};
  std::chrono::milliseconds after_binding{5000};
  std::chrono::seconds editor_limit{90};
  std::chrono::milliseconds editor_probe_pause{2000};
  std::chrono::seconds rebind_after{40};
  std::chrono::seconds reload_spacing{120};
  // test-velk-cli.
  int velk_cli_attempts = 6;
  std::chrono::milliseconds velk_cli_pause{5000};
  // claude-auth: the status query's retry, the sign-in request's limit and the Authorize wait.
  std::chrono::milliseconds claude_status_retry{3000};
  std::chrono::seconds claude_start_limit{45};
  std::chrono::seconds control_request_limit{60};
  int authorize_ticks = 900;
  std::chrono::milliseconds authorize_tick{1000};
};

using Exec = std::expected<std::string, std::string>;

// POST of a route of this process's control API: the answer's body whatever its status, or the
// transport failure. An empty body is sent as no body. Blocks.
Exec post_to_control(const net::HttpClient& http, const std::string& path, const std::string& body,
                     std::chrono::milliseconds limit);

// The Claude tool's own sign-in verdict inside the workspace: (signed in, detail).
struct ClaudeAuthVerdict {
  bool signed_in = false;
  std::string detail;
};
boost::asio::awaitable<ClaudeAuthVerdict> claude_cli_authed(const SetupSteps& steps);

// The three bodies (coroutines: the runner drops one to cancel its waits).
boost::asio::awaitable<StepResult> activate_editor(const SetupSteps& steps, shell::AppHandle app);
StepResult test_velk_cli(const SetupSteps& steps, const shell::AppHandle& app);
boost::asio::awaitable<StepResult> claude_auth(const SetupSteps& steps, shell::AppHandle app);

// The host's backup of the Claude credentials.
inline constexpr const char* kClaudeBackupFile = "replay-claude-credentials.json";

// Writes the backup owner-only: a new file made 0600 with O_EXCL beside it, then renamed over the
// old one. Nothing is logged of the text.
std::expected<void, std::string> write_claude_backup(const std::string& text);

// Adds the bodies above to the runner's table, run by `steps`.
void add_proving_steps(const SetupSteps& steps, StepBodies& bodies);

}  // namespace td::setup
