#pragma once

// Fresh AI-thread stores for tests of code that reaches the process's own ones. A test program
// runs many tests in one process; each of these puts new stores where the program keeps its own
// (the places the stores' headers name), so that the next test starts from what a new process has.

#include "core/ai/activation.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/pending_questions.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"
#include "support/put_fresh.h"

namespace td::test {

// No sessions named by a lifecycle hook.
inline void fresh_hook_sessions() { put_fresh(ai::process_hook_sessions()); }

// No Claude session records.
inline void fresh_claude_sessions() { put_fresh(ai::process_claude_sessions()); }

// No sid replaced by another.
inline void fresh_sid_aliases() { put_fresh(ai::process_sid_aliases()); }

// No thread activity.
inline void fresh_thread_activity() { put_fresh(ai::process_thread_activity()); }

// No pending question.
inline void fresh_pending_questions() { put_fresh(ai::process_pending_questions()); }

// No queued issue, watch figures or repository suggestion.
inline void fresh_wiki_thread_stores() {
  ai::WikiThreadStores& stores = ai::process_wiki_thread_stores();
  put_fresh(stores.issue_queue, stores.watch_stats, stores.repo_suggestions);
}

// No tab walk, tab mirror (nor its connection and frames) or resume pin. The conditions logged
// once per run stay logged, as in the program.
inline void fresh_shared_stores() {
  ai::SharedStores& stores = ai::process_shared_stores();
  put_fresh(stores.resumed_tabs, stores.walk, stores.mirror);
  stores.mirror_connected.store(false);
  stores.mirror_frames.store(0);
}

// No staged label.
inline void fresh_staged_labels() { put_fresh(ai::process_staged_labels()); }

// No cached tree, signature, DOM event, intake census or hook event (the count back at 0). The
// tree sequence keeps growing, as in the program.
inline void fresh_thread_cache(ai::ThreadCacheStores& stores = ai::process_thread_cache()) {
  put_fresh(stores.tree, stores.sig, stores.dom_events, stores.dom_census_at, stores.hook_last);
  stores.hook_count.store(0);
}

// AI Threads parked, as in a new process (the program only ever turns it on).
inline void fresh_activation() { ai::process_ai_threads_activated().store(false); }

}  // namespace td::test
