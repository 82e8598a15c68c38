#pragma once

// The Claude sign-in routes: the tool's status, the deep check, the panel's sign-in screen, the
// whole scan, the failure scan and the sign-in button, each answering its operation's result.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
class ClaudePanel;

// The routes serve `panel`, which outlives them.
void install_claude_signin_routes(const ClaudePanel& panel);

}  // namespace td::ai
