#pragma once

// Whether this start greets the user with the first-run intro, and the marker that the user
// skipped it. is_first_run() and foreground_target() are declared in setup.h.

namespace td::setup {

// "first-run-intro-done" exists.
bool intro_done();
// Writes "1" to "first-run-intro-done" (a failure is logged).
void set_intro_done();
// The page's command when the user dismisses the intro.
void first_run_skip();
// Raised while an intro window of its own shows; this platform has none, so always false.
bool first_run_intro_active();

}  // namespace td::setup
