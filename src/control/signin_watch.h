#pragma once

// The watch a cloud sign-in page opened in the user's browser starts when assisted sign-in is on:
// it waits for the session file to land and logs how the sign-in ended. Nothing waits for it.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"

namespace td::control {

struct SigninWatchOptions {
  // Waited first when the opened browser window is known.
  std::chrono::milliseconds window_pause{3000};
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds deadline{std::chrono::minutes(20)};
};

class SigninWatch {
 public:
  using Options = SigninWatchOptions;
  struct Boundaries {
    base::Clock& clock;
  };
  explicit SigninWatch(Boundaries boundaries, Options options = {})
      : clock_(boundaries.clock), options_(options) {}

  // Watches for "tessaren-session.txt" until it exists or the deadline passes; the window is the
  // opened browser window's handle when one was captured. The watch outlives the task.
  boost::asio::awaitable<void> run(std::optional<std::int64_t> window);

 private:
  base::Clock& clock_;
  const Options options_;
};

}  // namespace td::control
