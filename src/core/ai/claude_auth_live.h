#pragma once

// The live Claude sign-in window as the set-up pages see it, the remembered consent window, the
// census of running web browsers and the clean-up after a finished sign-in. This desktop drives no
// native browser window, so the live state never turns active and the window operations answer
// fixed values.

#include <cstdint>
#include <mutex>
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

// The one sign-in's live state, shown and dismissed through the pages' commands, and the consent
// window it raises and forgets (which outlives it). The program's is made once in entry/; a test
// makes its own.
class ClaudeAuthLive {
 public:
  explicit ClaudeAuthLive(ConsentWindow& consent) : consent_(consent) {}
  ClaudeAuthLive(const ClaudeAuthLive&) = delete;
  ClaudeAuthLive& operator=(const ClaudeAuthLive&) = delete;

  nlohmann::json state_json() const;
  void set_inactive();
  void dismiss();
  // Whether a consent window is remembered; no window is raised.
  bool bring_consent_to_front() const;
  // Forgets the consent window; the input five seconds later (on `clock`) counts as synthetic.
  void close_last_consent_window(base::Clock& clock);

 private:
  ConsentWindow& consent_;
  mutable std::mutex mutex_;
  AuthLive live_;
};

bool signin_window_is_open();

}  // namespace td::ai
