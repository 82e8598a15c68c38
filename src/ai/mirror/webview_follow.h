#pragma once

// Webview follow: the chat in front of the editor names the web view that shows it.

#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

namespace td::ai {

// For every census of the tab stream, with its tab list; starts a detached task when a chat is in
// front, returns at once.
void webview_follow_on_census(const nlohmann::json& tabs);

// The application whose windows hear which chat is in front; until it is set nothing is emitted.
void webview_follow_register_app(shell::AppHandle app);

}  // namespace td::ai
