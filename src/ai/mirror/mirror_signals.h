#pragma once

// The tab mirror's wake-ups and its reconnect request, shared by the stream task that signals
// them and the readers that wait on them (the prompt jobs, the reconnect-dialog watcher).

#include <atomic>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/notify.h"
#include "core/ai/shared_stores.h"

namespace td::ai {

// The stream's signals: after each census it stored, at each connect and disconnect, and a
// reader's request for a fresh stream.
struct MirrorSignals {
  base::Notify stored;
  base::Notify state;
  std::atomic<bool> reconnect{false};
};
// The program's, which the functions below read and signal.
MirrorSignals& process_mirror_signals();

// The tab mirror as a reader is handed it: the stores the stream keeps its tab list and state in,
// and its signals. Entry hands the program's, a test its own or the program's.
struct TabsMirrorReach {
  SharedStores& stores;
  MirrorSignals& signals;
};
// The program's stores and signals.
TabsMirrorReach process_tabs_mirror();

// Signalled after each census the stream stored.
base::Notify& ai_tabs_mirror_notify();
// Signalled at each connect and each disconnect of the stream.
base::Notify& ai_tabs_mirror_state_notify();
// The next connect or disconnect of the stream, waited for at most `limit`: whether one came. A
// change that comes while the caller is busy elsewhere is not remembered.
boost::asio::awaitable<bool> ai_tabs_mirror_state_change(std::chrono::steady_clock::duration limit);

// A reader that finds the mirror's tabs stale asks for a fresh stream; the stream task takes the
// request (clearing it) at its next silent period.
void ai_tabs_mirror_request_reconnect();
bool ai_tabs_mirror_take_reconnect();

}  // namespace td::ai
