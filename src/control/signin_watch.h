#pragma once

// The watch a cloud sign-in page opened in the user's browser starts when assisted sign-in is on:
// it waits for the session file to land and logs how the sign-in ended. Nothing waits for it.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"

namespace td::control {

struct SigninWatchTiming {
  // Waited first when the opened browser window is known.
  std::chrono::milliseconds window_pause{3000};
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds deadline{std::chrono::minutes(20)};
};
base::Slot<SigninWatchTiming>& signin_watch_timing();

// Watches for "tessaren-session.txt" until it exists or the deadline passes; the window is the
// opened browser window's handle when one was captured.
boost::asio::awaitable<void> signin_token_watch_task(std::optional<std::int64_t> window);

}  // namespace td::control
