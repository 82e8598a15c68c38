#include "ai/claude/claude_panel_routes.h"


#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_route_body.h"
#include "core/ai/pending_questions.h"
#include "base/json_read.h"
#include "base/setup_flags.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

// Sign-in automation clicks or types in the user's own browser: only with the user's opt-in.
std::optional<json> without_opt_in(std::string_view first_text) {
  if (base::setup_flag("assisted_signin")) return std::nullopt;
  return json{{"ok", false},
              {"skipped", true},
              {"reason", fmt::format("{}{}{}", first_text, R"({"assisted_signin": true})", " to enable.")}};
}

// The routes that need the panel are bound to the one made in entry/.
boost::asio::awaitable<DispatchResult> get_status(const ClaudePanel& panel, RouteCall&) {
  json answer = co_await claude_status(panel);
  if (!answer.is_object()) co_return ok_json(std::move(answer));
  // The answer's members in key order, its hints with the note first and the related routes last.
  nlohmann::ordered_json hints;
  hints["note"] = "VS Code extension auth and CLI auth are SEPARATE credential stores.";
  hints["if_not_authenticated"] =
      "Use /claude/detect-auth-failure to check if the auth button is visible in VS Code, then /claude/start-auth "
      "to begin OAuth flow.";
  hints["related"] = control::hint_paths(
      {"/claude/auth-check", "/claude/detect-auth-failure", "/claude/start-auth", "/claude/inject-creds"});
  answer["_hints"] = nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, value] : answer.items()) {
    if (key == "_hints") {
      out[key] = hints;
    } else {
      out[key] = value;
    }
  }
  co_return control::ok_json_raw(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

boost::asio::awaitable<DispatchResult> post_submit(const ClaudePanel& panel, RouteCall&) {
  json answer = answer_of(co_await claude_submit(panel.frames()));
  co_return ok_json(control::with_hints(std::move(answer),
                               "Clicks the send/submit button in the Claude Code panel. Only works if there is text "
                               "in the input box. For inject+submit in one call, use /claude/send instead.",
                               {"/claude/send", "/claude/inject-message", "/claude/focus"}));
}

const ClaudeRouteHints kEnsureOpenHints{
    "Robustly opens the Claude chat with fallbacks; returns opened_via + ready (ready-input | ready-auth). "
    "ready-auth means the panel is up but the user must sign in.",
    {"/claude/open", "/claude/find-auth-button", "/claude/start-auth", "/claude/type-and-submit"}};

boost::asio::awaitable<DispatchResult> get_conversation_state(const ClaudePanel& panel, RouteCall&) {
  json answer = co_await claude_conversation_state(panel.frames());
  if (answer.is_object()) answer["pending_questions"] = ai_threads_questions_pending();
  co_return ok_json(std::move(answer));
}

const ClaudeRouteHints kOpenHints{
    "Opens a Claude Code panel in VS Code (extension command). For a ROBUST open with fallbacks, use "
    "/claude/ensure-open.",
    {"/claude/ensure-open", "/claude/open-with-message", "/claude/focus", "/claude/status"}};

const ClaudeRouteHints kFocusHints{
    "Focuses the Claude Code input textarea so subsequent keyboard input goes there. Use before "
    "/claude/inject-message if the panel is not focused.",
    {"/claude/inject-message", "/claude/submit", "/claude/open"}};

const ClaudeRouteHints kNewConversationHints{
    "Starts a fresh Claude Code conversation. Clears the current chat history and opens a new session.",
    {"/claude/open", "/claude/send", "/claude/sessions", "/claude/tabs"}};

boost::asio::awaitable<DispatchResult> post_open_with_message(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto message = base::json_nonempty_text(*body, "message");
  if (!message) co_return ok_json({{"error", "missing 'message' field"}});
  json answer = answer_of(co_await claude_open_with_message(panel.extension(), std::move(*message)));
  co_return ok_json(control::with_hints(std::move(answer),
                               "Opens Claude Code with a pre-filled message in the input box. Does NOT submit: call "
                               "/claude/submit after if you want to send it.",
                               {"/claude/open", "/claude/submit", "/claude/send"}));
}

boost::asio::awaitable<DispatchResult> get_contexts(const ClaudePanel& panel, RouteCall&) {
  const auto pairs = co_await claude_conversation_contexts(panel.frames());
  json contexts = json::array();
  for (const auto& [context, text] : pairs) {
    contexts.push_back(json{{"ordinal", contexts.size()}, {"context_id", context}, {"compose_text", text}});
  }
  const auto count = contexts.size();
  co_return ok_json(control::with_hints(json{{"ok", true}, {"count", count}, {"contexts", std::move(contexts)}},
                               "Each Claude conversation tab is one execution context. ordinal N == editor tab N "
                               "(open order). Type into one with POST /claude/inject {text, "
                               "context_index:<context_id>}: deterministic, no foreground/visibility needed.",
                               {"/claude/inject", "/claude/tabs", "/claude/tabs/activate"}));
}

boost::asio::awaitable<DispatchResult> post_uia_scan(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(answer_of(claude_uia_scan(base::json_text_or(*body, "window_title", "Claude"))));
}

boost::asio::awaitable<DispatchResult> post_uia_authorize(RouteCall& call) {
  if (auto refused = without_opt_in("assisted_signin flag is off (release default): not clicking in the user's "
                                    "browser. POST /setup/flags ")) {
    co_return ok_json(std::move(*refused));
  }
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(answer_of(claude_uia_authorize(base::json_text_or(*body, "window_title", "Claude"),
                                                  base::json_count_or(*body, "timeout_ms", 8000))));
}

boost::asio::awaitable<DispatchResult> post_authorize_tab_enter(RouteCall& call) {
  if (auto refused = without_opt_in("assisted_signin flag is off (release default): not sending Tab/Enter to the "
                                    "user's browser. POST /setup/flags ")) {
    co_return ok_json(std::move(*refused));
  }
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto hwnd = base::json_signed(*body, "hwnd");
  if (!hwnd || *hwnd == 0) {
    // Without a handle only a browser window showing the consent page could be driven, and none
    // can be found here.
    (void)find_browser_oauth_candidates();
    co_return ok_json({{"ok", false}, {"error", "no consent window found"}, {"auto_detect", true}});
  }
  const auto driven = uia_authorize_on_hwnd(*hwnd, {"Authorize"}, 30000);
  const json ok = driven && driven->is_object() && driven->contains("ok") && (*driven)["ok"].is_boolean()
                      ? (*driven)["ok"]
                      : json(false);
  json uia = answer_of(driven);
  co_return ok_json(
      {{"ok", ok},
       {"hwnd", *hwnd},
       {"auto_detected", false},
       {"uia", std::move(uia)},
       {"_hints",
        {{"note",
          "Drove Authorize via VB UIA (find_control poll-invokable \u2192 desktop_ui_click + rect-click fallback). NO "
          "SendKeys. Verify auth via the creds file / /claude/auth-status."},
         {"related", control::hint_paths({"/claude/authorize-in-browser", "/claude/uia-authorize", "/claude/auth-status"})}}}});
}

boost::asio::awaitable<DispatchResult> post_authorize_in_browser(RouteCall& call) {
  if (auto refused = without_opt_in("assisted_signin flag is off (release default): not auto-clicking Authorize. "
                                    "POST /setup/flags ")) {
    co_return ok_json(std::move(*refused));
  }
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(answer_of(claude_authorize_in_browser(
      base::json_count_or(*body, "timeout_ms", 120000), base::json_flag_or(*body, "dry_run", false),
      base::json_flag_or(*body, "fresh", false), base::json_text(*body, "oauth_url"), base::json_signed(*body, "hwnd"))));
}

boost::asio::awaitable<json> ensure_open(const ClaudePanel& panel) { co_return answer_of(co_await claude_ensure_open(panel)); }

// The panel's commands go through its extension client.
boost::asio::awaitable<std::expected<json, Refusal>> open(const ClaudePanel& panel) { return claude_open(panel.extension()); }
boost::asio::awaitable<std::expected<json, Refusal>> focus(const ClaudePanel& panel) {
  return claude_focus(panel.extension());
}
boost::asio::awaitable<std::expected<json, Refusal>> new_conversation(const ClaudePanel& panel) {
  return claude_new_conversation(panel.extension());
}

}  // namespace

void install_claude_panel_routes(const ClaudePanel& panel) {
  using control::bind_route;
  control::install_route_handlers({
      {control::keys::kGetClaudeStatus, bind_route(&get_status, panel)},
      {control::keys::kPostClaudeSubmit, bind_route(&post_submit, panel)},
      {control::keys::kPostClaudeEnsureOpen,
       bind_route(&claude_hinted_owner_route<const ClaudePanel, &ensure_open, kEnsureOpenHints>, panel)},
      {control::keys::kGetClaudeConversationState, bind_route(&get_conversation_state, panel)},
      {control::keys::kPostClaudeOpen,
       bind_route(&claude_hinted_owner_refusal_route<const ClaudePanel, &open, kOpenHints>, panel)},
      {control::keys::kPostClaudeFocus,
       bind_route(&claude_hinted_owner_refusal_route<const ClaudePanel, &focus, kFocusHints>, panel)},
      {control::keys::kPostClaudeNewConversation,
       bind_route(&claude_hinted_owner_refusal_route<const ClaudePanel, &new_conversation, kNewConversationHints>, panel)},
      {control::keys::kPostClaudeOpenWithMessage, bind_route(&post_open_with_message, panel)},
      {control::keys::kGetClaudeContexts, bind_route(&get_contexts, panel)},
      {control::keys::kPostClaudeUiaScan, &post_uia_scan},
      {control::keys::kPostClaudeUiaAuthorize, &post_uia_authorize},
      {control::keys::kPostClaudeAuthorizeTabEnter, &post_authorize_tab_enter},
      {control::keys::kPostClaudeAuthorizeInBrowser, &post_authorize_in_browser},
  });
}

}  // namespace td::ai
