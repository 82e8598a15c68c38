#pragma once

// The page scripts and the answer text of the demo driver's chat actions (type, type-send,
// submit, new-chat, new-chat-send, new-chat-send-instant, remote-control, ensure-claude-open).

#include <string>

#include <nlohmann/json.hpp>

namespace td::ai::demo {

// The page scripts of `submit`, whole.
std::string demo_send_click_js();
std::string demo_input_empty_js();
std::string demo_enter_key_js();

// An evaluation answer as the step details show it: its JSON kind and content.
std::string debug_value(const nlohmann::json& value);

}  // namespace td::ai::demo
