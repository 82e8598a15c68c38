#pragma once

// The Claude panel's control routes: status, submit, ensure-open, conversation state, the panel
// commands, the conversation contexts and the other platform's sign-in automation refusals.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
class ClaudePanel;

// The routes serve `panel`, which outlives them.
void install_claude_panel_routes(const ClaudePanel& panel);

}  // namespace td::ai
