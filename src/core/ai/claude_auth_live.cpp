#include "core/ai/claude_auth_live.h"

#include "base/tasks.h"

#include <mutex>
#include <chrono>
#include <optional>
#include <thread>

#include "base/process_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

struct LiveState {
  std::mutex mutex;
  AuthLive live;
};
LiveState& live_state() {
  // Process-wide: the one sign-in's live state, shown and dismissed through the program's commands.
  static LiveState state;
  return state;
}

}  // namespace

json auth_live_state_json() {
  std::lock_guard lock(live_state().mutex);
  const AuthLive& live = live_state().live;
  return json{{"active", live.active},
              {"message", live.message},
              {"foreground", live.foreground},
              {"can_raise", live.can_raise},
              {"status", live.status}};
}

void auth_live_set_inactive() {
  std::lock_guard lock(live_state().mutex);
  live_state().live.active = false;
  live_state().live.status.clear();
}

void auth_live_dismiss() { auth_live_set_inactive(); }

bool auth_bring_consent_to_front() { return consent_window_remembered(); }

bool signin_window_is_open() { return false; }

namespace {

boost::asio::awaitable<void> note_synthetic_input_after(base::Clock& clock) {
  co_await clock.sleep_for(std::chrono::seconds(5));
  base::note_synthetic_input();
}

}  // namespace

// The consent window itself is only forgotten: this desktop drives no native browser window.
void close_last_consent_window(base::Clock& clock) {
  forget_consent_window();
  base::auth_narrate("Signed in \u2713: closed the sign-in window.");
  auth_live_set_inactive();
  base::spawn_task("synthetic-input-after-sign-in", note_synthetic_input_after(clock));
}

}  // namespace td::ai
