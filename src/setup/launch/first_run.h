#pragma once

// Whether this start greets the user with the first-run intro, the marker that the user skipped
// it, and the window set-up brings forward.

#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/clock.h"

namespace td::setup {

// Whether the first-run intro is to be shown (the main window then skips saved geometry).
bool is_first_run(const base::Clock& clock);

// The window set-up and a second start bring forward: the main window ("td", else "main"); none
// when neither exists.
std::optional<std::string> foreground_target(const shell::AppHandle& app);

// "first-run-intro-done" exists.
bool intro_done();
// Writes "1" to "first-run-intro-done" (a failure is logged).
void set_intro_done();
// The page's command when the user dismisses the intro.
void first_run_skip();
// Raised while an intro window of its own shows; this platform has none, so always false.
bool first_run_intro_active();

}  // namespace td::setup
