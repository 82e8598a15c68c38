#pragma once

// POST /claude/inject, /claude/inject-message, /claude/send and /claude/type-and-submit: the body
// rules and refusals of the Claude delivery routes, each answering its operation's result with
// the route's guidance for AI callers.

namespace td::ai {

class ClaudePanel;

// Puts the handlers behind the catalogued routes; they type in the frames of `panel`, which
// outlives them.
void install_claude_delivery_routes(const ClaudePanel& panel);

}  // namespace td::ai
