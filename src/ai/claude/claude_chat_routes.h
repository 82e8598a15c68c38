#pragma once

// The Claude chat routes that act in one conversation at a time: a new conversation with its
// first message, and Remote Control brought to a wanted state.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
void install_claude_chat_routes();

}  // namespace td::ai
