#pragma once

// The editor extension's tab stream: one task for the life of the process keeps GET /tabs/events
// open and feeds each census to the change log, tab keep, webview follow, the mirror store and the
// census intake.

namespace td::ai {

// Starts the stream task, detached; returns at once. Called once, after the control API started.
void spawn_ai_tabs_mirror();

}  // namespace td::ai
