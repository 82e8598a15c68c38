#pragma once

// Work queued on the GTK main loop for later: once the loop is idle, or after a delay. The folders
// above the shell schedule through these calls rather than on GLib themselves, so that what they
// hand over is owned by the loop's source and freed whether it runs or not.

#include <chrono>
#include <functional>
#include <memory>

namespace td::shell {

// Runs fn on the main loop once nothing more urgent is waiting there (idle priority). Always
// queued, also when called on the main thread: for work that must follow what the running handler
// sets going (the window the shell builds once a handler returns).
void when_idle(std::function<void()> fn);

// A call `after` queued. Dropping the handle leaves the call queued; cancel() takes it back.
class MainTimer {
 public:
  MainTimer() = default;

  // Takes the call back unless it has run (any thread).
  void cancel();
  // Whether the call is still to run.
  bool pending() const;

  struct State;

 private:
  friend MainTimer after(std::chrono::milliseconds delay, std::function<void()> fn);
  explicit MainTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs fn once on the main loop after the delay.
MainTimer after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace td::shell
