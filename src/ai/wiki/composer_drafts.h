#pragma once

// The composer drafts: text typed into an AI chat's composer and not sent yet, kept per chat (the
// caller's key, the chat's web-view id) in "ai-thread-drafts.json" for the census to show beside
// the thread. Entries live for a week after their last store.
//
// One call reads, changes and rewrites the file under the file's lock, so two stores at the same
// moment never lose each other's draft; the file is replaced in one step, so a crash leaves the
// old content or the new one. A file that is not JSON is kept aside as "<name>.bad" before a fresh
// one is started.

#include <cstdint>
#include <string>

#include "core/ai/thread_stores.h"

namespace td::ai {

inline constexpr std::uint64_t kDraftLifetimeMs = 604'800'000;

// Stores the draft (or removes it when the text is only white space) and prunes entries saved
// more than a week before now on `clock`. Never fails: a failed write is dropped and the next store
// tries again.
void ai_threads_draft_put(const base::Clock& clock, const std::string& key, const std::string& text, const std::string& title);
// The same at a given wall-clock time (Unix milliseconds).
void ai_threads_draft_put_at(const std::string& key, const std::string& text, const std::string& title,
                             std::uint64_t now_ms);

}  // namespace td::ai
