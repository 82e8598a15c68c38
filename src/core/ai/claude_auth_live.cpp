#include "core/ai/claude_auth_live.h"

#include "base/tasks.h"

#include <chrono>
#include <optional>

#include "base/process_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

boost::asio::awaitable<void> note_synthetic_input_after(base::Clock& clock) {
  co_await clock.sleep_for(std::chrono::seconds(5));
  base::note_synthetic_input();
}

}  // namespace

json ClaudeAuthLive::state_json() const {
  std::lock_guard lock(mutex_);
  return json{{"active", live_.active},
              {"message", live_.message},
              {"foreground", live_.foreground},
              {"can_raise", live_.can_raise},
              {"status", live_.status}};
}

void ClaudeAuthLive::set_inactive() {
  std::lock_guard lock(mutex_);
  live_.active = false;
  live_.status.clear();
}

void ClaudeAuthLive::dismiss() { set_inactive(); }

bool ClaudeAuthLive::bring_consent_to_front() const { return consent_.remembered(); }

bool signin_window_is_open() { return false; }

// The consent window itself is only forgotten: this desktop drives no native browser window.
void ClaudeAuthLive::close_last_consent_window(base::Clock& clock) {
  consent_.forget();
  base::auth_narrate("Signed in \u2713: closed the sign-in window.");
  set_inactive();
  base::spawn_task("synthetic-input-after-sign-in", note_synthetic_input_after(clock));
}

}  // namespace td::ai
