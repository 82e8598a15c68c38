#pragma once

// The page-debugging target watcher: one connection to the web engine's browser-level endpoint,
// subscribed to target discovery, that wakes every task waiting for the editor's pages to change
// (a page created, changed, crashed or gone) instead of letting them sit out their own limits.
// Started on demand, once per process, for the rest of the process. WebKitGTK serves no such
// endpoint, so on Linux it keeps probing quietly and never wakes anyone.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/notify.h"

namespace td::ai {

// Signalled once per target event; each waiter waits with a limit of its own.
base::Notify& cdp_targets_notify();

// The first call starts the watcher task, its waits on `clock`; later calls do nothing.
void ensure_cdp_target_watcher(base::Clock& clock);
bool cdp_target_watcher_started();

// The watcher's waits; the program's are the defaults.
struct TargetWatcherTimings {
  std::chrono::milliseconds first_backoff{2000};  // after a failed probe; doubled per failure
  std::chrono::milliseconds max_backoff{30'000};
  std::chrono::milliseconds reconnect{2000};  // after a connection that was made ends
  std::chrono::milliseconds connect_limit{10'000};
};

// The wait after `current`: doubled, at most the maximum.
std::chrono::milliseconds next_target_watch_backoff(std::chrono::milliseconds current,
                                                     const TargetWatcherTimings& timings);

// Whether a message of the endpoint is a target event (created, destroyed, changed, crashed).
bool is_target_event(std::string_view frame);

// The watcher's body: never ends on its own (tests bound it with a time limit).
boost::asio::awaitable<void> watch_cdp_targets(base::Clock& clock, TargetWatcherTimings timings = {});

}  // namespace td::ai
