#pragma once

// The Claude sign-in routes: the tool's status, the deep check, the panel's sign-in screen, the
// whole scan, the failure scan and the sign-in button, each answering its operation's result.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
void install_claude_signin_routes();

}  // namespace td::ai
