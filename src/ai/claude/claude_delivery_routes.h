#pragma once

// POST /claude/inject, /claude/inject-message, /claude/send and /claude/type-and-submit: the body
// rules and refusals of the Claude delivery routes, each answering its operation's result with
// the route's guidance for AI callers.

namespace td::ai {

// Puts the handlers behind the catalogued routes.
void install_claude_delivery_routes();

}  // namespace td::ai
