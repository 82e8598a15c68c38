#pragma once

namespace td::entry {

// Makes the owners of new AI threads and of past conversations, once, with the program's
// boundaries, and installs what reaches them: their routes, run-prompt's new-thread roads, and
// the slots through which the libraries below them open a new tab or resume a conversation.
// Part of install_services().
void install_threads_owners();

}  // namespace td::entry
