#pragma once

// The DOM-event intake: events the editor's pages report (through the drain and the tab mirror,
// in-process) patch the cached thread tree or start a census.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "base/tasks.h"

namespace td::ai {

// Takes one event; every problem is handled inside. Safe from any thread; call it where the async
// run time is current, as it may start census tasks there.
void ai_threads_ingest_dom_event(nlohmann::json event);

// An event older than this by its own clock (`ts`) is dropped; exactly this old still counts.
inline constexpr std::uint64_t kDomEventMaxAgeMs = 30'000;
// Focus, typing and other small events start at most one census per this interval...
inline constexpr std::chrono::milliseconds kDomEventCensusDebounce{900};
// ...and let the page settle this long before it runs; opened and closed tabs start one at once.
inline constexpr std::chrono::milliseconds kDomEventCensusDelay{400};
// Drafts are kept to the length the page listeners send; a longer one (a direct post) is cut.
inline constexpr std::size_t kDomDraftMaxChars = 20'000;

// Unix milliseconds by the system clock, 0 before 1970.
std::uint64_t dom_intake_wall_ms();

// The clocks the intake reads and the settle its debounced census waits out; tests move them by
// hand.
struct DomIntakeTiming {
  std::function<std::uint64_t()> wall_ms = dom_intake_wall_ms;
  std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;  // the debounce
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep = base::sleep_for;
};
base::Slot<DomIntakeTiming>& dom_intake_timing();

// Puts the event numbering back to 0 and forgets the last debounced census (tests only).
void reset_dom_intake_for_tests();

}  // namespace td::ai
