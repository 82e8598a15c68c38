#pragma once

// GET /claude/conversations and GET /claude/sessions: the merged conversation list and the quick
// scan of the editor's tabs, each bounded in time. A scan past its limit answers "degraded" rather
// than an empty list, so a caller can tell a stuck page evaluation from an editor without Claude.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

// What the two routes ask; tests answer them from scripts of their own.
struct ClaudeSessionSources {
  // claude_conversations(with_session, fast).
  std::function<boost::asio::awaitable<nlohmann::json>(bool with_session, bool fast)> conversations;
  // The first editor context whose answer the test accepts.
  std::function<boost::asio::awaitable<std::optional<webview::VscodeMatch>>(std::string script,
                                                                          webview::AcceptTest accept)>
      find;
};
base::Slot<ClaudeSessionSources>& claude_session_sources();

struct ClaudeSessionTiming {
  std::chrono::milliseconds conversations_limit{25'000};
  std::chrono::milliseconds sessions_limit{20'000};
};
base::Slot<ClaudeSessionTiming>& claude_session_timing();

// The tab scan run in the editor's contexts: {"sessions": [{name, active}], "chatInputs"}.
std::string claude_session_scan_js();

// The routes' answers; `query` is the raw query text.
boost::asio::awaitable<nlohmann::json> claude_conversations_answer(std::string_view query);
boost::asio::awaitable<nlohmann::json> claude_sessions_answer();

// Puts the handlers behind the catalogued routes.
void install_claude_session_routes();

}  // namespace td::ai
