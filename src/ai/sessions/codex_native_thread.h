#pragma once

// Codex's own name for a conversation, set through the Codex launcher in the workspace so that
// Codex's lists show the name a thread was given; also which conversation stands behind a tab
// resource (a saved conversation's resource holds its id, a panel opened with a nonce is looked up
// in the binding file the Codex integration keeps).

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "core/ai/refusal.h"

namespace td::ai {

// How long the whole workspace command may take.
inline constexpr std::chrono::milliseconds kCodexNativeThreadLimit{25'000};

// The request is {"id"} or {"resource"}, with "name" for a rename or "resolve_only" true. The
// program's answer ({"ok": true, "id", ...} or {"ok": false, "error", ...}), or why there is none:
// the command outlasted the limit, could not run, or printed no answer object.
// The command runs through `scripts`.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> codex_native_thread(
    const SessionScriptRunner& scripts, nlohmann::json request, std::chrono::milliseconds limit = kCodexNativeThreadLimit);

// The program run in the workspace (Python, fed on its standard input).
std::string_view codex_native_thread_program();

}  // namespace td::ai
