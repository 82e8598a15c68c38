#pragma once

// The Claude Code panel driver: the extension's panel commands, the status of Claude in the
// workspace, the send press, the conversation-state check and the ensure-open ladder. Every
// operation answers one JSON object; failures are members of it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_signin.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

inline constexpr std::string_view kStatusTimeoutWarning =
    "claude_status timed out after 15s, returning file-auth fallback";
inline constexpr std::string_view kNoComposeBox = "Could not find send button or textarea in any VS Code context";
inline constexpr std::string_view kNotConfirmedOpen = "Claude panel not confirmed open after all tiers";

// The driver's waits and limits; tests shorten them.
struct ClaudePanelTiming {
  std::chrono::milliseconds status_limit{15'000};
  std::chrono::milliseconds exec_limit{3'000};
  std::chrono::milliseconds probe_limit{5'000};
  std::chrono::milliseconds settle{1'200};
  std::chrono::milliseconds activity_settle{1'000};
};

// The panel driver's and the sign-in check's reach: where their workspace commands run, the clock
// their waits and the remembered sign-in answer run on, and their waits. entry/ makes one for the
// program; a test makes its own with stand-ins there.
class ClaudePanel {
 public:
  using Run = std::function<workspace::ExecResult(const std::string& command)>;
  using RunAsync = std::function<boost::asio::awaitable<workspace::ExecResult>(std::string command)>;
  struct Options {
    ClaudePanelTiming panel{};
    ClaudeAuthScanTiming scan{};
  };
  struct Boundaries {
    base::Clock& clock;
    // The sign-in check's and the status's commands, as the work user: entry hands the program's,
    // bound to its extension settings.
    Run run = workspace::wsl_exec_velk;
    // The same from a coroutine, which waits for the root helper's turn without holding a thread:
    // the credentials wipe and the demo's commands.
    RunAsync run_async = workspace::wsl_exec_velk_async;
    // The root helper the credentials file is written through (its bytes on standard input).
    workspace::ManagementRunner& runner;
    // The editor's frames the panel's page scripts run in and its tabs are read from, and the
    // extension its commands go through: entry hands the program's, a test its own.
    webview::FrameBus frames{};
    ExtensionClient extension{};
  };
  // With the product's values (g++ 12 takes no default argument of a nested type with member
  // initialisers inside its class).
  explicit ClaudePanel(Boundaries boundaries) : ClaudePanel(std::move(boundaries), Options{}) {}
  ClaudePanel(Boundaries boundaries, Options options)
      : boundaries_(std::move(boundaries)), options_(std::move(options)) {}

  base::Clock& clock() const { return boundaries_.clock; }
  const Run& run() const { return boundaries_.run; }
  const RunAsync& run_async() const { return boundaries_.run_async; }
  workspace::ManagementRunner& runner() const { return boundaries_.runner; }
  const webview::FrameBus& frames() const { return boundaries_.frames; }
  const ExtensionClient& extension() const { return boundaries_.extension; }
  const Options& options() const { return options_; }

 private:
  Boundaries boundaries_;
  Options options_;
};

// The page scripts, built whole.
std::string claude_composer_probe_js();
std::string claude_submit_js();
std::string claude_conversation_state_js();
std::string claude_conversation_state_guarded_js();
std::string claude_panel_ready_js();
// `which`: "open", "activity" or "new-session"; `act` false only looks.
std::string claude_panel_click_js(std::string_view which, bool act);

// The four panel commands: the command's answer, or why the editor did not run it. Sent through
// `extension` (copied for the run, so it may go before the answer comes).
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_open(const ExtensionClient& extension);
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_focus(const ExtensionClient& extension);
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_new_conversation(const ExtensionClient& extension);
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_open_with_message(const ExtensionClient& extension,
                                                                                      std::string message);

// The other platform's sign-in automation: a fixed refusal here.
std::expected<nlohmann::json, Refusal> claude_uia_scan(std::string_view window_title);
std::expected<nlohmann::json, Refusal> claude_uia_authorize(std::string_view window_title, std::uint64_t timeout_ms);
std::expected<nlohmann::json, Refusal> uia_authorize_on_hwnd(std::int64_t hwnd, const std::vector<std::string>& buttons,
                                                             std::uint64_t timeout_ms);
std::expected<nlohmann::json, Refusal> claude_authorize_in_browser(std::uint64_t timeout_ms, bool dry_run, bool fresh,
                                                                   std::optional<std::string> oauth_url,
                                                                   std::optional<std::int64_t> hwnd);
// Browser windows showing the consent page: none can be found on this system.
std::vector<std::int64_t> find_browser_oauth_candidates();

boost::asio::awaitable<nlohmann::json> claude_status(const ClaudePanel& panel);
// Presses send in one frame: `context` when given, else the first frame that has a compose box. The
// press's answer, or why nothing was pressed.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_submit(
    const webview::FrameBus& frames, std::optional<std::int64_t> context = std::nullopt);
boost::asio::awaitable<nlohmann::json> claude_conversation_state(const webview::FrameBus& frames);
// The ladder's answer (how the panel was opened, its steps), or the refusal carrying its steps when
// no tier proved the panel open.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_ensure_open(const ClaudePanel& panel);

}  // namespace td::ai
