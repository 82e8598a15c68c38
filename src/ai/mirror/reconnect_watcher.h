#pragma once

// The reconnect-dialog and stale-toast watcher, started beside the census sweep. After the
// editor's connection to the workspace wobbles it can show two things that outlive the cause:
// "Codex could not start" notifications once every Codex tab has started after all (cleared
// here), and the reconnect dialog over a code-server that serves again (a pane reload is asked
// for when the dialog is seen on two checks in a row, at most once per 300 s). It wakes at each
// connect and disconnect of the tab stream, else every 10 minutes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "base/tasks.h"

namespace td::ai {

using WatchClock = std::chrono::steady_clock;

// The watcher's waits and the clock they are measured on (a test moves its own clock). What it
// reads of the page goes over the frame bus, the stream's changes through
// mirror_state_wait(), and the editor's health through health::workspace_health().
struct ReconnectWatchTiming {
  std::chrono::milliseconds activation_poll = std::chrono::seconds(3);
  std::chrono::milliseconds first_delay = std::chrono::seconds(90);
  std::chrono::milliseconds change_wait = std::chrono::seconds(600);    // at most, for a stream change
  std::chrono::milliseconds settle_connected = std::chrono::seconds(12);
  std::chrono::milliseconds settle_disconnected = std::chrono::seconds(8);
  std::chrono::milliseconds dialog_limit = std::chrono::seconds(20);    // the dialog probe
  std::function<WatchClock::time_point()> now = WatchClock::now;
  std::function<boost::asio::awaitable<void>(WatchClock::duration)> sleep = base::sleep_for;
};
base::Slot<ReconnectWatchTiming>& reconnect_watch_timing();

// The two page scripts, each a self-invoking function answering a text: "reconnect-dialog" while
// the editor shows a dialog about reconnecting, else ""; the number of stale Codex notifications
// it cleared, else "".
std::string reconnect_dialog_script();
std::string stale_codex_toasts_script();

// Whether the tree holds Codex rows and every one of them reports its web view started.
bool all_codex_rows_started(const nlohmann::json& tree);

// The watcher: waits for activation and the first delay, then one check per stream change (or
// 10 minutes), for ever.
boost::asio::awaitable<void> ai_threads_reconnect_watch();

// Starts the watcher as a task of its own and returns at once.
void spawn_ai_threads_reconnect_watch();

}  // namespace td::ai
