#include "ai/mirror/mirror_signals.h"

#include <atomic>

namespace td::ai {

MirrorSignals& process_mirror_signals() {
  // Made once and never destroyed: waiters anywhere in the program may still wait on it at exit.
  static auto* signals = new MirrorSignals;
  return *signals;
}

TabsMirrorReach process_tabs_mirror() { return {.stores = process_shared_stores(), .signals = process_mirror_signals()}; }

base::Notify& ai_tabs_mirror_notify() { return process_mirror_signals().stored; }

base::Notify& ai_tabs_mirror_state_notify() { return process_mirror_signals().state; }

boost::asio::awaitable<bool> ai_tabs_mirror_state_change(std::chrono::steady_clock::duration limit) {
  co_return co_await ai_tabs_mirror_state_notify().wait_for(limit);
}

void ai_tabs_mirror_request_reconnect() { process_mirror_signals().reconnect.store(true); }
bool ai_tabs_mirror_take_reconnect() { return process_mirror_signals().reconnect.exchange(false); }

}  // namespace td::ai
