#pragma once

// The wiki notification monitor: a background task that, once a minute, asks the wiki for the
// user's unread notifications and the open discussions of every repository linked to a thread,
// queues each new issue event for the threads linked to its repository, keeps per-thread watch
// figures, suggests a link for a Claude conversation that just created a repository, and, when
// the user allows it, delivers the queued items into their threads.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"

namespace td::ai {

struct WikiMonitorTiming {
  std::chrono::milliseconds activation_poll = std::chrono::seconds(3);
  std::chrono::milliseconds first_delay = std::chrono::seconds(90);
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  std::chrono::milliseconds scan_limit = std::chrono::seconds(15);
};

base::Slot<WikiMonitorTiming>& wiki_monitor_timing();

// Starts the monitor once per process (later calls do nothing) and returns at once: it waits for
// AI threads to be activated, then the first delay, then polls every interval, for ever. The
// times it records come from the engine's clock (ai_now_ms); after a poll that queued something
// it refreshes the thread list through census_refresher().
void spawn_wiki_issues_monitor();

// One poll.
boost::asio::awaitable<void> ai_threads_wiki_poll();

// (session id, repository) of Claude conversations that recently ran the wiki tool's repository
// or page creation command; empty on any failure.
boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> ai_threads_scan_repo_creations();

}  // namespace td::ai
