#pragma once

// The DOM-event intake: events the editor's pages report (through the drain and the tab mirror,
// in-process) patch the cached thread tree or start a census.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "base/clock.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

struct ThreadCacheStores;

// An event older than this by its own clock (`ts`) is dropped; exactly this old still counts.
inline constexpr std::uint64_t kDomEventMaxAgeMs = 30'000;
// Focus, typing and other small events start at most one census per this interval...
inline constexpr std::chrono::milliseconds kDomEventCensusDebounce{900};
// ...and let the page settle this long before it runs; opened and closed tabs start one at once.
inline constexpr std::chrono::milliseconds kDomEventCensusDelay{400};

// The intake: the events' numbering, the debounce of the census they start, the clock both are
// read on, and the census refresh it starts. The program makes one; a test makes its own with a
// clock it moves and a census that scripts its answer.
class DomIntake {
 public:
  struct Options {
    std::chrono::milliseconds census_debounce = kDomEventCensusDebounce;
    std::chrono::milliseconds census_delay = kDomEventCensusDelay;
  };
  struct Boundaries {
    base::Clock& clock;
    // The thread tree the events patch and the ring they are kept in; the delivery's proofs that
    // a tab opened read the same ring.
    ThreadCacheStores& cache;
    CensusRefreshSource refresh;
    // The editor's frames the debugging route reads the chat web views from.
    webview::FrameBus frames{};
  };
  explicit DomIntake(Boundaries boundaries) : DomIntake(std::move(boundaries), Options{}) {}
  DomIntake(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        cache_(boundaries.cache),
        refresh_(std::move(boundaries.refresh)),
        frames_(std::move(boundaries.frames)),
        options_(options) {}
  DomIntake(const DomIntake&) = delete;
  DomIntake& operator=(const DomIntake&) = delete;

  // Takes one event; every problem is handled inside. Safe from any thread; call it where the
  // async run time is current, as it may start census tasks there.
  void ingest(nlohmann::json event);

  const webview::FrameBus& frames() const { return frames_; }
  ThreadCacheStores& cache() const { return cache_; }

 private:
  boost::asio::awaitable<void> settled_census(std::chrono::milliseconds delay);
  void start_census(std::chrono::milliseconds delay);
  void census_debounced();

  base::Clock& clock_;
  ThreadCacheStores& cache_;
  CensusRefreshSource refresh_;
  const webview::FrameBus frames_;
  Options options_;
  std::atomic<std::uint64_t> seq_{0};
  // Held only around the look at the last debounced census and its replacement, so that two
  // events arriving together cannot both start one.
  std::mutex debounce_mutex_;
};

}  // namespace td::ai
