#pragma once

// The demo driver: what its own actions reach outside themselves (page evaluation, editor commands,
// workspace commands, the bridge health checks and the Claude panel operations the welcome payoff
// strings together), how long they wait, the clock they wait on, and the Claude panel and chats
// whose reach and waits the chat and sign-in actions use. The program makes one driver with the
// real calls and its own panel and chats; a test makes its own with stand-ins and a test clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_chat_routes.h"
#include "ai/claude/claude_panel.h"
#include "ai/demo/demo_driver.h"
#include "base/port_config.h"
#include "base/clock.h"
#include "webview/eval/context_eval.h"

namespace td::ai::demo {

struct DemoCalls {
  // A page script in one frame of a target ("claude", "workbench", "shell"), picked by the probe.
  std::function<boost::asio::awaitable<std::expected<webview::DemoResult, std::string>>(
      base::PortConfig ports, std::string target, std::optional<std::string> probe, std::string script)>
      eval;
  // A VS Code command without arguments: the answer text or the error text.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string command)> command;
  // A shell command in the workspace as the work user: its output or an error text.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string command)> exec;
  // How the workspace reaches a port of this computer.
  std::function<std::string(std::uint16_t port)> host_url;
  // The bridge app's two health sub-checks ({"ok", "detail", ...}).
  std::function<boost::asio::awaitable<nlohmann::json>()> check_relay;
  std::function<boost::asio::awaitable<nlohmann::json>()> check_workspace_direct;
  // The Claude panel operations of the welcome payoff.
  std::function<boost::asio::awaitable<nlohmann::json>()> ensure_open;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string text, std::uint64_t delay_ms)> type_and_submit;
  std::function<boost::asio::awaitable<nlohmann::json>(bool click)> find_auth_button;
  std::function<boost::asio::awaitable<nlohmann::json>()> start_auth;
  std::function<nlohmann::json(std::uint64_t timeout_ms, bool fresh)> authorize_in_browser;
  // Replaces the host's backup of the Claude credentials (owner-only file); failures are ignored.
  std::function<void(const std::string& text)> write_backup;
};
// The program's own: the frame bus, the editor's commands, the workspace, the bridge app and
// `panel`, which outlives them.
DemoCalls program_demo_calls(const ClaudePanel& panel);

class DemoDriver {
 public:
  struct Options {
    std::chrono::milliseconds highlight_clear{5000};  // the outline's own clear, after the answer
    std::chrono::milliseconds attempt_pause{4000};    // between two typing attempts of the welcome payoff
    std::chrono::milliseconds button_recheck{3000};   // before the last look for the sign-in button
    std::chrono::milliseconds credentials_poll{5000};
    std::chrono::milliseconds after_signin{2000};
  };
  struct Boundaries {
    DemoCalls calls;
    base::Clock& clock;
    const ClaudePanel& panel;
    const ClaudeChats& chats;
  };
  explicit DemoDriver(Boundaries boundaries);
  DemoDriver(Boundaries boundaries, Options options);
  DemoDriver(const DemoDriver&) = delete;
  DemoDriver& operator=(const DemoDriver&) = delete;

  // Runs one action from start to end and answers {"ok", "action", "steps"}. It has no failure
  // result: failures are steps with "ok" false and a cleared overall flag.
  boost::asio::awaitable<nlohmann::json> run(base::PortConfig ports, std::string action, std::string text);

  // Shared with a clear that outlives the action's answer.
  const std::shared_ptr<const DemoCalls>& calls() const { return calls_; }
  const Options& options() const { return options_; }
  base::Clock& clock() const { return clock_; }
  const ClaudePanel& panel() const { return panel_; }
  const ClaudeChats& chats() const { return chats_; }

 private:
  std::shared_ptr<const DemoCalls> calls_;
  base::Clock& clock_;
  const ClaudePanel& panel_;
  const ClaudeChats& chats_;
  Options options_;
};

// The actions of the page, the editor and the workspace tools (highlights, editor commands, the
// activity bar, the welcome page, the three tool checks); false for any other name.
boost::asio::awaitable<bool> run_page_action(DemoRun& run);
// The welcome payoff: a first message into the Claude panel, signing in on the way when needed.
boost::asio::awaitable<void> run_welcome_payoff(DemoRun& run);

// The page scripts, built whole.
std::string demo_highlight_js(std::string_view selector);
std::string demo_clear_highlight_js(std::string_view selector);
std::string demo_pinned_views_js(bool pinned);
std::string demo_reload_workbench_js(std::uint16_t code_server_port);

}  // namespace td::ai::demo
