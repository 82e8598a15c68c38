#pragma once

// Webview follow: the chat in front of the editor names the web view that shows it.

#include <nlohmann/json.hpp>

namespace td::ai {

// For every census of the tab stream, with its tab list; starts a detached task when a chat is in
// front, returns at once.
void webview_follow_on_census(const nlohmann::json& tabs);

}  // namespace td::ai
