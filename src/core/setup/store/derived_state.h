#pragma once

// How far set-up has come, as one word derived from the step list and the step store:
// "never-run", "in-progress" or "complete". "setup-ever-completed.json" remembers that set-up was
// complete once, so steps an update adds keep a finished installation complete; those steps are
// announced once with a toast.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::setup {

// May create "setup-ever-completed.json" (when every listed step is done), stamped with the
// clock's wall time.
std::string derived_setup_state_wsl(const base::Clock& clock);

// Derives the state and writes it to "setup-state.txt", logging under the caller's tag.
void persist_derived_setup_state(std::string_view tag, const base::Clock& clock);

// After set-up was complete once: one "td-toast" naming the listed steps that have never run and
// were not announced before, then records them as announced.
void notify_new_update_steps(const shell::AppHandle& app);

}  // namespace td::setup
