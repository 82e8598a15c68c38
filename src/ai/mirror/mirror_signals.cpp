#include "ai/mirror/mirror_signals.h"

#include <atomic>

namespace td::ai {
namespace {
std::atomic<bool> g_reconnect{false};
}  // namespace

base::Notify& ai_tabs_mirror_notify() {
  static auto* notify = new base::Notify;
  return *notify;
}

base::Notify& ai_tabs_mirror_state_notify() {
  static auto* notify = new base::Notify;
  return *notify;
}

base::Slot<MirrorStateWait>& mirror_state_wait() {
  static base::Slot<MirrorStateWait> slot(MirrorStateWait{
      .wait = [](std::chrono::steady_clock::duration limit) { return ai_tabs_mirror_state_notify().wait_for(limit); }});
  return slot;
}
TD_LIST_SLOT(ai, mirror_state_wait);

boost::asio::awaitable<bool> ai_tabs_mirror_state_change(std::chrono::steady_clock::duration limit) {
  const auto waiting = mirror_state_wait().get();
  co_return co_await waiting->wait(limit);
}

void ai_tabs_mirror_request_reconnect() { g_reconnect.store(true); }
bool ai_tabs_mirror_take_reconnect() { return g_reconnect.exchange(false); }

}  // namespace td::ai
