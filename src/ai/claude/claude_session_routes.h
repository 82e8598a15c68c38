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

#include "ai/sessions/workspace_scripts.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

// The two routes' answers, each bounded in time on the clock it is handed.
class ClaudeSessionLists {
 public:
  struct Options {
    std::chrono::milliseconds conversations_limit{25'000};
    std::chrono::milliseconds sessions_limit{20'000};
  };
  // What the two routes ask.
  struct Boundaries {
    // claude_conversations over the editor's frames and the session scripts.
    std::function<boost::asio::awaitable<nlohmann::json>(bool with_session, bool fast)> conversations;
    // The first editor context whose answer the test accepts.
    std::function<boost::asio::awaitable<std::optional<webview::VscodeMatch>>(std::string script,
                                                                            webview::AcceptTest accept)>
        find;
    base::Clock& clock;
  };
  // With the product's values (g++ 12 takes no default argument of a nested type with member
  // initialisers inside its class).
  explicit ClaudeSessionLists(Boundaries boundaries);
  ClaudeSessionLists(Boundaries boundaries, Options options);

  // `query` is the raw query text.
  boost::asio::awaitable<nlohmann::json> conversations_answer(std::string_view query);
  boost::asio::awaitable<nlohmann::json> sessions_answer();

 private:
  Boundaries boundaries_;
  Options options_;
};

// The conversation list and the editor's contexts (over `frames`) as the program has them, the
// extension's tab list through `extension`, the session logs through `scripts`.
ClaudeSessionLists::Boundaries claude_session_boundaries(base::Clock& clock, webview::FrameBus frames,
                                                         ExtensionClient extension, SessionScriptRunner scripts = {});

// The tab scan run in the editor's contexts: {"sessions": [{name, active}], "chatInputs"}.
std::string claude_session_scan_js();

// Puts the handlers behind the catalogued routes; they answer from `lists`, which outlives them.
void install_claude_session_routes(ClaudeSessionLists& lists);

}  // namespace td::ai
