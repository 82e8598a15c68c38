#pragma once

// POST /ai-threads/hook-event: the intake of the agents' lifecycle hooks. The hook script in the
// workspace posts {hook, ai, payload} (payload: the hook's own input as JSON text); each event is
// numbered, logged, and moves the pending questions, the Claude session records, the hook
// registry, the prompt jobs and the thread's activity, then may start a census refresh. Web
// pages are refused: the script sends no Origin, and a page at an admitted origin has no
// business posting hooks.

#include <chrono>

namespace td::ai {

// At most one hook-started census per this interval.
inline constexpr std::chrono::seconds kHookCensusInterval{20};
inline constexpr std::chrono::milliseconds kHookCensusDelay{1200};

// Puts the handler behind the catalogued route (entry/services.cpp puts the hook registry behind
// ai_threads_busy()).
void install_prompt_jobs();

// Forgets when the last hook-started census ran (tests only).
void reset_hook_census_for_tests();

}  // namespace td::ai
