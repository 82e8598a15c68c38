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

#include "base/clock.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

class DomIntake;


// The drain's page script: empties `__tdAiEvents` and answers what it held ("" when nothing).
std::string_view event_queue_script();

// One drain poll: the queue script in every frame of `frames` (which must outlive the call) of the
// editor's origin, each frame's events handed to `intake` in the page's order. The number of events
// handed on.
boost::asio::awaitable<std::size_t> ai_threads_drain_poll(const webview::FrameBus& frames, DomIntake& intake);

// The listener's connections by socket address; each entry's flag is true while it runs.
using BindingConnections = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;

// The drain and the binding listener, how long they wait and the clock they wait on. The program
// makes one; a test makes its own.
class EventDrain {
 public:
  struct Options {
    std::chrono::milliseconds activation_poll{3000};
    std::chrono::milliseconds drain_first_delay{50'000};
    std::chrono::milliseconds drain_poll{2500};
    std::chrono::milliseconds drain_idle_check{30'000};  // while a binding connection is live
    std::chrono::milliseconds listener_first_delay{45'000};
    std::chrono::milliseconds listener_pass_wait{120'000};
    std::chrono::milliseconds listener_settle{300};
    std::chrono::milliseconds connect_limit{10'000};
  };
  struct Boundaries {
    base::Clock& clock;
    DomIntake& intake;  // takes every event the pages report
    // The editor's frames the drain empties the queues of: entry hands the program's, a test its own.
    webview::FrameBus frames{};
  };
  explicit EventDrain(Boundaries boundaries);
  EventDrain(Boundaries boundaries, Options options);
  EventDrain(const EventDrain&) = delete;
  EventDrain& operator=(const EventDrain&) = delete;

  // The drain task's body and the binding listener's (neither ends on its own).
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> listen();
  // Each starts its task and returns at once. Called once, after the control API started.
  void spawn_drain();
  void spawn_listener();

  // One target's binding connection: the page binding `__tdAiPush` added, each push handed to
  // the intake, until the connection closes or fails.
  boost::asio::awaitable<void> binding_conn(std::string socket_url);
  // One pass of the listener: a connection for each editor target that has none running, finished
  // ones dropped; the number of live connections, also published for the drain.
  boost::asio::awaitable<std::size_t> binding_pass(BindingConnections& connections);
  // The binding connections the listener holds now; the drain stands by while there are any.
  std::size_t binding_live() const;

 private:
  base::Clock& clock_;
  DomIntake& intake_;
  const webview::FrameBus frames_;
  Options options_;
  std::atomic<std::size_t> binding_live_{0};  // set by the listener's passes, read by the drain
};

}  // namespace td::ai
