#include "entry/claude_owners.h"

#include "ai/claude/claude_chat_routes.h"
#include "ai/claude/claude_cli_signin_routes.h"
#include "ai/claude/claude_credential_routes.h"
#include "ai/claude/claude_delivery_routes.h"
#include "ai/claude/claude_open_highlight.h"
#include "ai/claude/claude_panel_routes.h"
#include "ai/claude/claude_signin_routes.h"
#include "ai/claude/claude_tab_actions.h"
#include "ai/wiki/wiki_issue_routes.h"
#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "entry/extension_owners.h"
#include "entry/shell2_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"

namespace td::entry {

// Made with new and never destroyed: threads of the task pool may still use them while the
// process's statics are destroyed at exit.
ClaudeOwners& claude_owners() {
  // The program has one set of Claude owners, made on first use.
  static ClaudeOwners& owners = []() -> ClaudeOwners& {
    base::Clock& clock = base::system_clock();
    auto& session_lists = *new ai::ClaudeSessionLists(ai::claude_session_boundaries(clock, program_frame_bus(), program_extension_client()));
    auto& cli_signin =
        *new ai::ClaudeCliSignin(ai::claude_cli_signin_boundaries(clock, shell2_owners().url_opener, workspace_owners().runner));
    auto& oauth_proxy = *new control::OAuthProxy({}, clock);
    // The panel and the chats read, click and type in the program's frames and send their commands
    // through the program's extension client.
    auto& chats = *new ai::ClaudeChats(
        {.clock = clock, .frames = program_frame_bus(), .extension = program_extension_client()});
    auto& panel = *new ai::ClaudePanel({.clock = clock,
                                        .run = program_work_user_exec(),
                                        .run_async = program_work_user_exec_async(),
                                        .runner = workspace_owners().runner,
                                        .frames = program_frame_bus(),
                                        .extension = program_extension_client()});
    auto& wiki = *new ai::WikiAccess({});
    // Its suggestions show in the program's one thread cache, the one its delivery keeps.
    auto& wiki_monitor = *new ai::WikiIssueMonitor(
        {.clock = clock, .wiki = wiki, .cache = ai::process_thread_cache(), .scripts = program_session_scripts()});
    auto& open_highlight = *new ai::ClaudeOpenHighlight({.clock = clock, .frames = program_frame_bus()});
    return *new ClaudeOwners{
        .session_lists = session_lists,
        .cli_signin = cli_signin,
        .oauth_proxy = oauth_proxy,
        .chats = chats,
        .panel = panel,
        .wiki = wiki,
        .wiki_monitor = wiki_monitor,
        .open_highlight = open_highlight,
    };
  }();
  return owners;
}

void install_claude_owners() {
  ClaudeOwners& owners = claude_owners();
  ai::install_claude_session_routes(owners.session_lists);
  ai::install_claude_cli_signin_routes(owners.cli_signin, owners.oauth_proxy);
  ai::install_claude_chat_routes(owners.chats);
  ai::install_claude_signin_routes(owners.panel);
  ai::install_claude_panel_routes(owners.panel);
  ai::install_claude_credential_routes(owners.panel);
  ai::install_claude_tab_routes(owners.panel);
  ai::install_claude_delivery_routes(owners.panel);
  ai::install_wiki_issue_routes(owners.wiki_monitor);
  ai::install_claude_highlight_routes(owners.open_highlight);
}

}  // namespace td::entry
