#pragma once

// The Claude credential routes: POST /claude/inject-creds restores the host's copy into the
// workspace, POST /claude/wipe-creds signs Claude out; POST /config-reset removes the application's
// own session token, container name, zoom level and set-up progress. The front door holds both
// destructive ones back unconfirmed.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
class ClaudePanel;

// The routes serve `panel`, which outlives them.
void install_claude_credential_routes(const ClaudePanel& panel);

}  // namespace td::ai
