#pragma once

// The set-up steps that prove the workspace is usable by the user and the agents:
// activate-editor (the cloud sign-in wait, binding the workspace to this launch, the editor
// extension's control API), test-velk-cli (velk-cli reaches the cloud through the proxy on its
// three routes) and claude-auth (the Claude tool inside the workspace is signed in, with a backup
// of its credentials on the host). Every wait and limit comes from ProvingTiming and everything
// outside set-up is reached through ProvingServices, so tests run the same paths in milliseconds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/slot.h"
#include "setup/step_log.h"
#include "setup/step_runner.h"
#include "shell/app_shell.h"

namespace td::setup {

struct ProvingTiming {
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
  // Empty: really sleeps (the coroutine steps on a timer, so dropping the step ends the wait).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;

  void pause(std::chrono::milliseconds wait) const;
  boost::asio::awaitable<void> wait(std::chrono::milliseconds wait) const;
  std::chrono::steady_clock::time_point clock() const;
};
base::Slot<ProvingTiming>& proving_timing();

using Exec = std::expected<std::string, std::string>;

// What the three steps reach outside set-up; the fallbacks are the real calls, or the failure
// answer of a part this build does not hold yet. Plain functions block (the coroutine steps put
// them on the blocking pool).
struct ProvingServices {
  // The saved cloud session's verdict: valid, dead (the session files are gone), missing, unknown.
  std::function<std::string()> session_check;
  std::function<std::expected<std::uint32_t, std::string>(const base::PortConfig& ports)> refresh_env;
  // Returns once code-server answers again after a drop-in restart (bounded there).
  std::function<void(WslStepLog& log)> wait_code_server;
  std::function<std::expected<void, std::string>(const std::optional<std::string>& token)> api_key;
  std::function<std::expected<void, std::string>()> start_relay;
  // One shell command in the workspace as the work user / as root / as the work user with a limit.
  std::function<Exec(const std::string& command)> dexec;
  std::function<Exec(const std::string& command)> dexec_root;
  std::function<Exec(const std::string& command, std::uint64_t limit_secs)> dexec_long;
  // A work-user bash command line that gets `input` on its standard input (the only way a secret
  // reaches the workspace).
  std::function<Exec(const std::string& command, const std::string& input)> velk_with_stdin;
  // The workspace's address of a port of this computer.
  std::function<std::string(std::uint16_t port)> workspace_host_url;
  // {browser_open, ...}: whether a web browser runs on the desktop.
  std::function<nlohmann::json()> browser_state;
  // Seconds left on the pending cloud sign-in intent; none without one.
  std::function<std::optional<std::int64_t>()> intent_secs_left;
  // Seconds since the last editor reload (the largest value when none) and the reload itself
  // ("reload-vscode-iframe" to every window, stamped for the rate limit).
  std::function<std::uint64_t()> secs_since_reload;
  std::function<void(const shell::AppHandle& app)> reload_editor;
  std::function<boost::asio::awaitable<void>()> note_editor_loaded;
  std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::uint32_t attempt, std::uint32_t limit)>
      reopen_signin;
  std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::string title, std::string text)>
      show_waiting_banner;
  std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::string text)> show_claude_prompt;
  std::function<boost::asio::awaitable<void>(shell::AppHandle app)> clear_banner;
  // Brings set-up's window to the front when there is one.
  std::function<void(const shell::AppHandle& app)> raise_foreground;
  // POST of a route of this process's control API: the answer's body whatever its status, or the
  // transport failure. An empty body is sent as no body.
  std::function<Exec(const std::string& path, const std::string& body, std::chrono::milliseconds limit)>
      control_post;
};
base::Slot<ProvingServices>& proving_services();

// The Claude tool's own sign-in verdict inside the workspace: (signed in, detail).
struct ClaudeAuthVerdict {
  bool signed_in = false;
  std::string detail;
};
boost::asio::awaitable<ClaudeAuthVerdict> claude_cli_authed();

// The three bodies (coroutines: the runner drops one to cancel its waits).
boost::asio::awaitable<StepResult> activate_editor(shell::AppHandle app);
StepResult test_velk_cli(const shell::AppHandle& app);
boost::asio::awaitable<StepResult> claude_auth(shell::AppHandle app);

// The host's backup of the Claude credentials.
inline constexpr const char* kClaudeBackupFile = "replay-claude-credentials.json";

// Writes the backup owner-only: a new file made 0600 with O_EXCL beside it, then renamed over the
// old one. Nothing is logged of the text.
std::expected<void, std::string> write_claude_backup(const std::string& text);

// Adds the bodies above to the runner's table.
void add_proving_steps(StepBodies& bodies);

}  // namespace td::setup
