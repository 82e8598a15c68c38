#pragma once

// The demo driver's chat actions (type, type-send, submit, new-chat, new-chat-send,
// new-chat-send-instant, remote-control, ensure-claude-open) and what they call, behind one slot
// so that a test can answer each call from a table.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/slot.h"
#include "webview/eval/context_eval.h"

namespace td::ai::demo {

struct DemoChatSteps {
  std::function<boost::asio::awaitable<nlohmann::json>(std::string text, bool typed, bool submit,
                                                       std::uint64_t delay_ms)>
      inject;
  // A page script in one frame of a target, picked by the probe.
  std::function<boost::asio::awaitable<std::expected<webview::DemoResult, std::string>>(
      base::PortConfig ports, std::string target, std::optional<std::string> probe, std::string script)>
      eval;
  std::function<boost::asio::awaitable<nlohmann::json>()> new_conversation;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string text, bool typed, bool submit,
                                                       std::uint64_t delay_ms)>
      new_chat_and_send;
  std::function<boost::asio::awaitable<nlohmann::json>(std::optional<std::string> name,
                                                       std::optional<std::int64_t> context, bool enable)>
      remote_control;
  std::function<boost::asio::awaitable<nlohmann::json>()> ensure_open;
  // An editor command without arguments; its outcome is not looked at.
  std::function<boost::asio::awaitable<void>(std::string command)> command;
};
base::Slot<DemoChatSteps>& demo_chat_steps();

// The page scripts of `submit`, whole.
std::string demo_send_click_js();
std::string demo_input_empty_js();
std::string demo_enter_key_js();

// An evaluation answer as the step details show it: its JSON kind and content.
std::string debug_value(const nlohmann::json& value);

}  // namespace td::ai::demo
