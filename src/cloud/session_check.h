#pragma once

// Whether the saved cloud session is still accepted by the service: "valid", "dead" (rejected:
// the session file and its replay copy are removed so that the normal sign-in runs), "missing"
// (nothing saved) or "unknown" (the service could not say). Blocking: call it from the blocking
// pool.

#include <functional>
#include <string>

namespace td::cloud {

std::string velk_session_check();

// The check above as set-up's owners are handed it; a test hands in its own verdict.
struct SessionCheck {
  std::function<std::string()> check = velk_session_check;
};

}  // namespace td::cloud
