#pragma once

// The tab mirror's wake-ups and its reconnect request, shared by the stream task that signals
// them and the readers that wait on them (the prompt jobs, the reconnect-dialog watcher).

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/notify.h"

namespace td::ai {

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
