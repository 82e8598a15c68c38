#pragma once

// The in-page listeners for tab and chat events: installed into the editor's pages by a task the
// census starts after each pass; the events queue in the page until the intake drains them.

namespace td::ai {

// Starts the task that installs the listeners where they are missing; returns at once.
void ai_threads_attach_listeners();

}  // namespace td::ai
