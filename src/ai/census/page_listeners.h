#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "webview/eval/frame_eval.h"

// The in-page listeners for tab and chat events: installed into the editor's pages by a task the
// census starts after each pass; the events queue in the page until the intake drains them.
//
// Each page keeps its own flag, so a repeat install (an overlapping task, the next census)
// answers "already" and binds nothing twice; a reload sheds flag and listeners, and the next
// census installs them again. Records go to the page function `__tdAiPush` when the page has one
// and otherwise wait in the page array `__tdAiEvents` for the event drain.

namespace td::ai {

// The tab watch (the workbench page) and the composer watch (each chat web view with a chat box):
// each answers "attached", "already", or "" in a page that is not its kind.
std::string_view tab_watch_script();
std::string_view composer_watch_script();

// Starts the task that installs the listeners where they are missing, in the frames of `frames`
// (the task keeps its own copy); returns at once.
void ai_threads_attach_listeners(webview::FrameBus frames);

// The task's body: the tab watch through the editor context search, then the composer watch in
// every frame, each under the page-access gate (never waiting for it). Outcomes are not read:
// a page that did not take the script is tried again after the next census.
boost::asio::awaitable<void> ai_threads_attach_listeners_pass(webview::FrameBus frames);

}  // namespace td::ai
