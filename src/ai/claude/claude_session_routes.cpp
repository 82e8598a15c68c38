#include "ai/claude/claude_session_routes.h"

#include <initializer_list>
#include <utility>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/scripts.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {

namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

json conversations_hints() {
  return json{{"note",
               "A conversation's title is \"Untitled\" until a message is submitted in it; after that it is the AI "
               "title from the on-disk transcript. session_id is the conversation's id as the Claude service and the "
               "on-disk log use it, null while untitled or unmatched. Type into one with POST /claude/inject {text, "
               "context_index:<context_id>}."},
              {"related", control::hint_paths({"/claude/inject", "/claude/tabs", "/claude/contexts"})}};
}

json sessions_hints() {
  return json{{"note",
               "Claude Code chat sessions detected in VS Code iframe. Use /claude/open or /claude/send to interact."},
              {"related", control::hint_paths({"/claude/status", "/claude/open", "/claude/send", "/claude/auth-check"})}};
}

// The routes are bound to the lists made in entry/.
boost::asio::awaitable<DispatchResult> get_conversations(ClaudeSessionLists& lists, RouteCall& call) {
  co_return ok_json(co_await lists.conversations_answer(call.query));
}

boost::asio::awaitable<DispatchResult> get_sessions(ClaudeSessionLists& lists, RouteCall&) {
  co_return ok_json(co_await lists.sessions_answer());
}

// The search keeps its own copy of the bus: the lists' boundaries hand it out by value.
boost::asio::awaitable<std::optional<webview::VscodeMatch>> find_over(webview::FrameBus frames, std::string script,
                                                                     webview::AcceptTest accept) {
  co_return co_await webview::find_in_vscode_contexts(frames, webview::GateContext{}, std::move(script),
                                                      std::move(accept));
}

}  // namespace

ClaudeSessionLists::ClaudeSessionLists(Boundaries boundaries) : ClaudeSessionLists(std::move(boundaries), Options{}) {}

ClaudeSessionLists::ClaudeSessionLists(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

ClaudeSessionLists::Boundaries claude_session_boundaries(base::Clock& clock, webview::FrameBus frames,
                                                         ExtensionClient extension, SessionScriptRunner scripts) {
  return {
      .conversations = [frames, extension = std::move(extension), scripts = std::move(scripts)](
                           bool with_session, bool fast) -> boost::asio::awaitable<json> {
        co_return co_await claude_conversations(frames, extension, with_session, fast, scripts);
      },
      .find =
          [frames = std::move(frames)](std::string script, webview::AcceptTest accept) {
            return find_over(frames, std::move(script), std::move(accept));
          },
      .clock = clock,
  };
}

std::string claude_session_scan_js() { return std::string(claude_session_scan_script_source()); }

boost::asio::awaitable<json> ClaudeSessionLists::conversations_answer(std::string_view query) {
  // Substring tests on the raw query, so "fast=true" wins over any with_session value.
  const bool fast = query.find("fast=true") != std::string_view::npos;
  const bool with_session = !fast && query.find("with_session=false") == std::string_view::npos;
  auto listing = co_await base::within(boundaries_.clock, options_.conversations_limit,
                                      boundaries_.conversations(with_session, fast));
  if (!listing) {
    base::log("[claude] /claude/conversations timed out after 25s (CDP unreachable or a stuck holder); returning "
              "degraded rather than hanging");
    co_return json{{"ok", false},
                   {"degraded", true},
                   {"error", "timed_out"},
                   {"conversations", json::array()},
                   {"_hint",
                    "The Claude webviews did not answer within 25s. This is NOT 'no conversations': it means CDP was "
                    "unreachable or a holder was stuck. Check the editor iframe is live (:8821) and look for "
                    "[cdp-gate] lines in the log."},
                   {"_hints", conversations_hints()}};
  }
  json answer = std::move(*listing);
  if (answer.is_object()) answer["_hints"] = conversations_hints();
  co_return answer;
}

boost::asio::awaitable<json> ClaudeSessionLists::sessions_answer() {
  // The first context that answers at all is the one reported.
  webview::AcceptTest any = [](const std::string&) { return true; };
  auto found = co_await base::within(boundaries_.clock, options_.sessions_limit,
                                    boundaries_.find(claude_session_scan_js(), std::move(any)));
  if (!found) {
    base::log("[claude] /claude/sessions timed out after 20s walking VS Code contexts; returning degraded rather than "
              "hanging");
    co_return json{{"ok", false},
                   {"degraded", true},
                   {"error", "timed_out"},
                   {"sessions", json::array()},
                   {"_hint",
                    "The VS Code contexts did not answer within 20s. This is NOT 'no sessions': CDP was unreachable "
                    "or a holder was stuck. Check :8821 and the [cdp-gate] log lines."}};
  }
  if (!*found) {
    co_return json{{"ok", false},
                   {"error", "No Claude sessions found in VS Code"},
                   {"_hints",
                    {{"note", "No active Claude sessions. Use /claude/open to start one, or /claude/auth-check to "
                              "verify auth."},
                     {"related", control::hint_paths({"/claude/open", "/claude/auth-check", "/claude/status"})}}}};
  }
  const webview::VscodeMatch& match = **found;
  json data = json::parse(match.text, nullptr, false);
  json answer = json{{"ok", true}, {"contextIndex", match.context}, {"_hints", sessions_hints()}};
  if (data.is_discarded()) {
    answer["raw"] = match.text;
  } else {
    answer["data"] = std::move(data);
  }
  co_return answer;
}

void install_claude_session_routes(ClaudeSessionLists& lists) {
  control::install_route_handlers({
      {control::keys::kGetClaudeConversations, control::bind_route(&get_conversations, lists)},
      {control::keys::kGetClaudeSessions, control::bind_route(&get_sessions, lists)},
  });
}

}  // namespace td::ai
