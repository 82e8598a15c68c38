#pragma once

#include "ai/claude/claude_chat_routes.h"
#include "ai/claude/claude_cli_signin.h"
#include "ai/claude/claude_open_highlight.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_session_routes.h"
#include "ai/wiki/issue_monitor.h"
#include "ai/wiki/wiki_access.h"
#include "control/oauth_proxy.h"

namespace td::entry {

// The Claude panel's, the agents' sessions' and the wiki's objects of the program, each made once
// and handed the program's real frame bus, workspace and clock.
struct ClaudeOwners {
  ai::ClaudeSessionLists& session_lists;
  ai::ClaudeCliSignin& cli_signin;
  // The sign-in callback proxies the CLI sign-in's routes start.
  const control::OAuthProxy& oauth_proxy;
  ai::ClaudeChats& chats;
  ai::ClaudePanel& panel;
  ai::WikiAccess& wiki;
  ai::WikiIssueMonitor& wiki_monitor;
  ai::ClaudeOpenHighlight& open_highlight;
};
// Made on the first call.
ClaudeOwners& claude_owners();

// Puts their routes in place. Called once from install_services().
void install_claude_owners();

}  // namespace td::entry
