#pragma once

// Whether this computer reaches a listener bound to 127.0.0.1 inside the workspace machine: a
// short-lived listener started in the machine and fetched from here. The sign-in bring-up builds
// the real check and installs it; until then the check answers that it is not available, as a
// failure (nothing was proven).

#include <expected>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::control {

// Success: the host reached the listener (any HTTP answer). Failure: an object with at least
// "loopback_blocked" (true), "cause" (one word) and "message" (a sentence for the user).
using LoopbackPreflightResult = std::expected<void, nlohmann::json>;

struct LoopbackPreflight {
  std::function<LoopbackPreflightResult()> run;
};

// Blocks while the check runs.
base::Slot<LoopbackPreflight>& loopback_preflight();
LoopbackPreflightResult claude_auth_loopback_preflight();

}  // namespace td::control
