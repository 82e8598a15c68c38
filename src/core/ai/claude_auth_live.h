#pragma once

// The live Claude sign-in window as the set-up pages see it, the remembered consent window, the
// census of running web browsers and the clean-up after a finished sign-in. This desktop drives no
// native browser window, so the live state never turns active and the window operations answer
// fixed values.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/consent_window.h"

namespace td::ai {

struct AuthLive {
  bool active = false;
  std::string message;
  bool foreground = false;
  bool can_raise = false;
  std::string status;
};

nlohmann::json auth_live_state_json();
void auth_live_set_inactive();
void auth_live_dismiss();
// Whether a consent window is remembered; no window is raised.
bool auth_bring_consent_to_front();
bool signin_window_is_open();
// Forgets the consent window; the input five seconds later (on `clock`) counts as synthetic.
void close_last_consent_window(base::Clock& clock);

}  // namespace td::ai
