#pragma once

// Codex's own name for a conversation, set through the Codex launcher in the workspace so that
// Codex's lists show the name a thread was given; also which conversation stands behind a tab
// resource (a saved conversation's resource holds its id, a panel opened with a nonce is looked up
// in the binding file the Codex integration keeps).

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

// The request is {"id"} or {"resource"}, with "name" for a rename or "resolve_only" true. Never
// fails: {"ok": true, "id", ...} or {"ok": false, "error", ...}.
boost::asio::awaitable<nlohmann::json> codex_native_thread(nlohmann::json request);

// The program run in the workspace (Python, fed on its standard input).
std::string_view codex_native_thread_program();

struct CodexNativeThreadTiming {
  std::chrono::milliseconds limit{25000};  // the whole workspace command
};
base::Slot<CodexNativeThreadTiming>& codex_native_thread_timing();

}  // namespace td::ai
