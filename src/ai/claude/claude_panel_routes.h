#pragma once

// The Claude panel's control routes: status, submit, ensure-open, conversation state, the panel
// commands, the conversation contexts and the other platform's sign-in automation refusals.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
void install_claude_panel_routes();

}  // namespace td::ai
