#pragma once

// The page event drain (events the in-page listeners queued, fetched from the editor's frames)
// and the binding listener.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"

namespace td::ai {

// Each starts its task, detached, and returns at once. Called once, after the control API started.
void spawn_ai_threads_event_drain();
void spawn_ai_threads_binding_listener();

// How long the two tasks wait (tests shorten them).
struct EventDrainTimings {
  std::chrono::milliseconds activation_poll{3000};
  std::chrono::milliseconds drain_first_delay{50'000};
  std::chrono::milliseconds drain_poll{2500};
  std::chrono::milliseconds drain_idle_check{30'000};  // while a binding connection is live
  std::chrono::milliseconds listener_first_delay{45'000};
  std::chrono::milliseconds listener_pass_wait{120'000};
  std::chrono::milliseconds listener_settle{300};
  std::chrono::milliseconds connect_limit{10'000};
};
base::Slot<EventDrainTimings>& event_drain_timings();

// The binding connections the listener holds now; the drain stands by while there are any.
std::size_t ai_threads_binding_live();

// The drain's page script: empties `__tdAiEvents` and answers what it held ("" when nothing).
std::string_view event_queue_script();

// One drain poll: the queue script in every frame of the editor's origin, each frame's events
// handed to the intake in the page's order. The number of events handed on.
boost::asio::awaitable<std::size_t> ai_threads_drain_poll();

// The drain task's body and the binding listener's (neither ends on its own).
boost::asio::awaitable<void> ai_threads_event_drain();
boost::asio::awaitable<void> ai_threads_binding_listener();

// One target's binding connection: the page binding `__tdAiPush` added, each push handed to the
// intake, until the connection closes or fails.
boost::asio::awaitable<void> ai_threads_binding_conn(std::string socket_url);

// The listener's connections by socket address; each entry's flag is true while it runs.
using BindingConnections = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;
// One pass of the listener: a connection for each editor target that has none running, finished
// ones dropped; the number of live connections, also published for the drain.
boost::asio::awaitable<std::size_t> ai_threads_binding_pass(BindingConnections& connections);

}  // namespace td::ai
