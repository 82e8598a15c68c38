// The /claude/tabs routes: the editor's tab list, switching to a tab in the background, and the
// clean-up after automated work (every editor, empty groups, scratch tabs).

#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_route_body.h"
#include "ai/claude/claude_tab_actions.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kCloseAllCommand = "workbench.action.closeAllEditors";

const ClaudeRouteHints kTabsHints{
    "Open editor tabs (DOM read, labels can be briefly empty while the editor reloads; a TD restart resets tabs "
    "entirely). For STABLE per-conversation ids + titles + compose text use GET /claude/conversations (context_id "
    "is the deterministic inject target).",
    {"/claude/conversations", "/claude/tabs/activate", "/claude/new-conversation"}};

// Each route is bound to the panel whose frames it reads and clicks in.
boost::asio::awaitable<DispatchResult> post_activate(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json answer = answer_of(co_await claude_activate_tab(panel.frames(), panel.extension(),
                                                       base::json_signed(*body, "index"),
                                                       base::json_text(*body, "label"), panel.clock()));
  co_return ok_json(control::with_hints(std::move(answer),
                               "Switch to a tab by 0-based index OR label substring, BACKGROUND (no foreground). "
                               "Verify with GET /claude/tabs (active:true).",
                               {"/claude/tabs", "/claude/inject"}));
}

boost::asio::awaitable<DispatchResult> post_close_all(const ClaudePanel& panel, RouteCall&) {
  auto run = [send = panel.extension().command] { return send(kCloseAllCommand, std::nullopt, false); };
  const std::expected<std::string, std::string> closed =
      co_await base::post_blocking("claude tab command", std::move(run));
  const json sweep = co_await claude_close_empty_groups(panel.frames(), panel.extension());
  json groups = 0;
  if (sweep.is_object() && sweep.contains("closed_empty_groups")) groups = sweep["closed_empty_groups"];
  json answer{{"ok", closed.has_value()},
              {"command", kCloseAllCommand},
              {"detail", closed ? *closed : closed.error()},
              {"closed_empty_groups", std::move(groups)}};
  co_return ok_json(control::with_hints(std::move(answer),
                               "Closed all editor tabs + removed any leftover empty editor groups. Verify with GET "
                               "/claude/tabs.",
                               {"/claude/tabs", "/claude/new-conversation"}));
}

const ClaudeRouteHints kCloseEmptyGroupsHints{
    "Closes only EMPTY editor groups (the stale blank panel); populated groups (e.g. a 2-group left/right Claude "
    "layout) are preserved. Verify with GET /claude/tabs.",
    {"/claude/tabs", "/claude/tabs/close-all"}};

const ClaudeRouteHints kCloseUntitledHints{
    "Closed the listed non-dirty Untitled-N tabs across ALL editor groups. Dirty untitleds are skipped. Verify with "
    "GET /claude/tabs.",
    {"/claude/tabs", "/claude/tabs/close-empty-groups"}};

boost::asio::awaitable<json> list_tabs(const ClaudePanel& panel) { return claude_list_tabs_pub(panel.frames()); }
boost::asio::awaitable<json> close_empty_groups(const ClaudePanel& panel) {
  return claude_close_empty_groups(panel.frames(), panel.extension());
}
boost::asio::awaitable<std::expected<json, Refusal>> close_untitled(const ClaudePanel& panel) {
  return claude_close_untitled_tabs(panel.frames(), panel.extension(), panel.clock());
}

}  // namespace

void install_claude_tab_routes(const ClaudePanel& panel) {
  using control::bind_route;
  control::install_route_handlers({
      {control::keys::kGetClaudeTabs, bind_route(&claude_hinted_owner_route<const ClaudePanel, &list_tabs, kTabsHints>, panel)},
      {control::keys::kPostClaudeTabsActivate, bind_route(&post_activate, panel)},
      {control::keys::kPostClaudeTabsCloseAll, bind_route(&post_close_all, panel)},
      {control::keys::kPostClaudeTabsCloseEmptyGroups,
       bind_route(&claude_hinted_owner_route<const ClaudePanel, &close_empty_groups, kCloseEmptyGroupsHints>, panel)},
      {control::keys::kPostClaudeTabsMergeGroups,
       bind_route(&claude_hinted_owner_route<const ClaudePanel, &close_empty_groups, kCloseEmptyGroupsHints>, panel)},
      {control::keys::kPostClaudeTabsCloseUntitled,
       bind_route(&claude_hinted_owner_refusal_route<const ClaudePanel, &close_untitled, kCloseUntitledHints>, panel)},
  });
}

}  // namespace td::ai
