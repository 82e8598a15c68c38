#pragma once

// The remote sample-prompt list: the maker publishes prompts.json among the product's wiki page
// files; this fetches it (no key: the list is public), checks it and keeps the last good copy as
// "sample-prompts-remote.json" in the configuration folder, which the prompt overlay reads. Its
// callers may call it often: it fetches at most once per interval they give.

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "core/ai/ai.h"

namespace td::ai {

// Wall-clock milliseconds of the last fetch attempt; 0 at start, so the first call fetches.
std::atomic<std::uint64_t>& remote_prompts_last_check_ms();

// Blocking (run it on the blocking pool). Unreachable: asked within the interval, or no answer
// (transport failure, time-out); unchanged: an error status, a body that is not a usable list (not
// JSON, over 1 MiB, no valid id), the cached text again (both trimmed), or a failed write;
// changed: the body was written whole over the cache.
RemotePromptList refresh_remote_prompt_list(const base::Clock& clock, std::uint64_t min_interval_seconds);

// The most of a list we read; a longer body is not a prompt list.
inline constexpr std::size_t kRemotePromptListLimit = std::size_t{1} << 20;

}  // namespace td::ai
