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

// The program's refreshes of the list, paced from its last fetch attempt. entry/ makes one for the
// program; a test makes its own.
class RemotePromptRefresher {
 public:
  struct Boundaries {
    const base::Clock& clock;  // the wall clock the attempts are stamped with
  };
  struct Options {
    // Wall-clock milliseconds of the last fetch attempt before this one's first; 0: none, so the
    // first call fetches.
    std::uint64_t last_check_ms = 0;
  };
  explicit RemotePromptRefresher(Boundaries boundaries) : RemotePromptRefresher(boundaries, Options{}) {}
  RemotePromptRefresher(Boundaries boundaries, Options options)
      : boundaries_(boundaries), last_check_ms_(options.last_check_ms) {}

  // Blocking (run it on the blocking pool). Unreachable: asked within the interval, or no answer
  // (transport failure, time-out); unchanged: an error status, a body that is not a usable list
  // (not JSON, over 1 MiB, no valid id), the cached text again (both trimmed), or a failed write;
  // changed: the body was written whole over the cache.
  RemotePromptList refresh(std::uint64_t min_interval_seconds);

  // Wall-clock milliseconds of the last fetch attempt; 0 before the first.
  std::uint64_t last_check_ms() const { return last_check_ms_.load(); }

 private:
  Boundaries boundaries_;
  std::atomic<std::uint64_t> last_check_ms_;
};

// The most of a list we read; a longer body is not a prompt list.
inline constexpr std::size_t kRemotePromptListLimit = std::size_t{1} << 20;

}  // namespace td::ai
