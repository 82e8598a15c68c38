#include "ai/mirror/mirror_signals.h"

#include <atomic>

namespace td::ai {
namespace {
std::atomic<bool> g_reconnect{false};
}  // namespace

base::Notify& ai_tabs_mirror_notify() {
  // Made once and never destroyed: waiters anywhere in the program may still wait on it at exit.
  static auto* notify = new base::Notify;
  return *notify;
}

base::Notify& ai_tabs_mirror_state_notify() {
  // Made once and never destroyed, like the one above.
  static auto* notify = new base::Notify;
  return *notify;
}

boost::asio::awaitable<bool> ai_tabs_mirror_state_change(std::chrono::steady_clock::duration limit) {
  co_return co_await ai_tabs_mirror_state_notify().wait_for(limit);
}

void ai_tabs_mirror_request_reconnect() { g_reconnect.store(true); }
bool ai_tabs_mirror_take_reconnect() { return g_reconnect.exchange(false); }

}  // namespace td::ai
