#include <filesystem>

#include <fmt/format.h>

#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "net/request_guard.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/vscode_commands.h"
#include "workspace/services/workspace_relay.h"

namespace td::ai::demo {

using nlohmann::json;

namespace {

// The ladder's answer as the demo records it: the refusal's answer when no tier proved the panel.
boost::asio::awaitable<json> ensure_open_answer(const ClaudePanel& panel) {
  co_return answer_of(co_await claude_ensure_open(panel));
}

// The sign-in button's answer as the demo records it: the buttons seen when none was found.
boost::asio::awaitable<json> auth_button_answer(const ClaudePanel& panel, bool click) {
  co_return answer_of(co_await claude_find_auth_button(panel.frames(), click));
}

}  // namespace

DemoCalls program_demo_calls(const ClaudePanel& panel) {
  DemoCalls calls;
  // The page evaluations, the typing and the sign-in button go over the panel's frames, the editor
  // commands through its extension client, the workspace commands through its own.
  calls.eval = [&panel](base::PortConfig ports, std::string target, std::optional<std::string> probe,
                        std::string script) {
    return webview::demo_eval(panel.frames(), std::move(ports), std::move(target), std::move(probe), std::move(script));
  };
  calls.command = [&panel](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    auto send = [send_command = panel.extension().command, command = std::move(command)] {
      return send_command(command, std::nullopt, false);
    };
    co_return co_await base::post_blocking("demo-command", std::move(send));
  };
  calls.exec = [&panel](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return co_await panel.run_async()(std::move(command));
  };
  calls.host_url = [](std::uint16_t port) { return net::workspace_host_url(port); };
  calls.check_relay = []() -> boost::asio::awaitable<json> {
    auto job = [] { return workspace::check_relay(); };
    co_return co_await base::post_blocking("demo-relay-check", std::move(job));
  };
  calls.check_workspace_direct = []() -> boost::asio::awaitable<json> {
    auto check = [] {
      auto record = bridge::bridge_client().get()->check_workspace_direct();
      return record ? std::move(*record) : record.error().answer();
    };
    co_return co_await base::post_blocking("demo-bridge-check", std::move(check));
  };
  calls.ensure_open = [&panel] { return ensure_open_answer(panel); };
  calls.type_and_submit = [&panel](std::string text, std::uint64_t delay_ms) -> boost::asio::awaitable<json> {
    co_return answer_of(co_await claude_type_and_submit(panel.frames(), std::move(text), delay_ms));
  };
  calls.find_auth_button = [&panel](bool click) { return auth_button_answer(panel, click); };
  calls.start_auth = [&panel] { return auth_button_answer(panel, true); };
  calls.authorize_in_browser = [](std::uint64_t timeout_ms, bool fresh) {
    return answer_of(claude_authorize_in_browser(timeout_ms, false, fresh, std::nullopt, std::nullopt));
  };
  calls.write_backup = [](const std::string& text) {
    // The credentials are a secret: owner-only from the moment the file exists, never logged.
    (void)base::write_file_atomic(base::dirs_path("replay-claude-credentials.json"), text, 0600);
  };
  return calls;
}

DemoDriver::DemoDriver(Boundaries boundaries) : DemoDriver(std::move(boundaries), Options{}) {}

DemoDriver::DemoDriver(Boundaries boundaries, Options options)
    : calls_(std::make_shared<const DemoCalls>(std::move(boundaries.calls))),
      clock_(boundaries.clock),
      panel_(boundaries.panel),
      chats_(boundaries.chats),
      options_(options) {}

boost::asio::awaitable<json> DemoDriver::run(base::PortConfig ports, std::string action, std::string text) {
  DemoRun run{.ports = std::move(ports), .driver = this, .action = std::move(action), .text = std::move(text)};
  // The families in the order of the toolbar's list: the chat actions, the sign-in and credential
  // actions, the welcome payoff, then the page, editor and workspace-tool actions.
  bool ran = co_await run_chat_action(run);
  if (!ran) ran = co_await run_signin_action(run);
  if (!ran && run.action == "welcome-payoff") {
    co_await run_welcome_payoff(run);
    ran = true;
  }
  if (!ran) ran = co_await run_page_action(run);
  if (!ran) {
    json step = direct_step("error", "-", false);
    step["detail"] = "unknown action: " + run.action;
    run.add(std::move(step));
    run.fail();
  }
  co_return json{{"ok", run.ok}, {"action", std::move(run.action)}, {"steps", std::move(run.steps)}};
}

}  // namespace td::ai::demo
