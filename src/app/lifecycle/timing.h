#pragma once

#include <chrono>

namespace td::app {

// The application's waits, in one place so that tests can shorten them.
struct Timing {
  std::chrono::milliseconds heartbeat{10'000};
  std::chrono::milliseconds launch_url_delay{6'000};
  std::chrono::milliseconds editor_save_limit{5'000};
  std::chrono::milliseconds identity_retry{60'000};
  std::chrono::milliseconds identity_refresh{4 * 3600 * 1000};
  int identity_attempts = 60;
};

}  // namespace td::app
