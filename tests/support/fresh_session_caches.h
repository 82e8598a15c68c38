#pragma once

// Fresh workspace-session caches for tests of code that reaches the process's own ones. A test
// program runs many tests in one process; each of these puts a new value where the program keeps
// its cache (the places the caches' headers name), so that the next test starts from what a new
// process has.

#include "ai/history/history_listing.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/mention_roster.h"
#include "support/put_fresh.h"

namespace td::test {

// No stored scan of the workspace's Claude conversations.
inline void fresh_disk_sessions() { put_fresh(ai::process_disk_sessions()); }

// No last good report of the workspace's Kimi and Codex history.
inline void fresh_history_report() { put_fresh(ai::process_history_report()); }

// No stored mention roster.
inline void fresh_mention_roster() { put_fresh(ai::process_mention_roster()); }

// No cached Kimi session lookup.
inline void fresh_kimi_sids() { put_fresh(ai::process_kimi_sids()); }

// The Codex keybinding not seeded in this run.
inline void fresh_codex_keybinding_seed() { ai::process_codex_keybinding_seeded().store(false); }

}  // namespace td::test
