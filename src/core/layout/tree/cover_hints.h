#pragma once

// Advisory texts the layout API adds to its answers so that a caller (often an AI agent driving
// the layout) notices a harmful or fragile request: the VS Code cover warning, with the call that
// puts things back, and the hint that a web view URL reaches a workspace port through
// code-server's /proxy/<port>/ route instead of directly. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::layout {

using nlohmann::json;

// {"undo": undo, "warning": "STOP AND CHECK: this <action> the VS Code pane. ..."}.
json vscode_cover_warning(std::string_view action, json undo);

// The hint for a loopback URL that goes through /proxy/<port>/, or nothing.
std::optional<std::string> proxy_url_hint(std::string_view url);

}  // namespace td::layout
