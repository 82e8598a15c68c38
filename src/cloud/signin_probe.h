#pragma once

// Whether a browser on this computer reaches a listener inside the workspace machine on
// 127.0.0.1, which the AI agents' browser sign-ins finish through (when it does not, the user
// pastes a code instead). A short-lived listener is started in the workspace with a random port
// and token and fetched from here. The verdict is kept for 600 s. Blocking: call it from the
// blocking pool.

#include <chrono>
#include <functional>
#include <optional>

#include "base/slot.h"

namespace td::cloud {

struct SigninProbeTiming {
  std::chrono::milliseconds request_limit{3000};
  std::chrono::milliseconds retry_pause{700};
  std::chrono::seconds verdict_life{600};
};
base::Slot<SigninProbeTiming>& signin_probe_timing();

// true reachable, false not; none when the listener could not be started.
std::optional<bool> signin_callback_probe();
// The stored verdict while it is younger than the verdict life.
std::optional<bool> signin_probe_cached();
void forget_signin_probe();

// The probe as set-up's cascade asks it; a test puts its own verdict here.
struct SigninProbe {
  std::function<std::optional<bool>()> run = signin_callback_probe;
};
base::Slot<SigninProbe>& signin_probe();

}  // namespace td::cloud
