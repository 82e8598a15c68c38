#pragma once

#include "ai/jobs/run_prompt.h"

namespace td::entry {

// Run-prompt's new-thread roads, one per agent type, each through the program's owner of new
// threads; made on the first call, for the run-prompt routes.
const ai::RunPromptNewThread& run_prompt_new_threads();

// Makes the owners of new AI threads and of past conversations, once, with the program's
// boundaries, and installs what reaches them: their routes and the slots through which the
// libraries below them open a new tab or resume a conversation. Part of install_services().
void install_threads_owners();

}  // namespace td::entry
