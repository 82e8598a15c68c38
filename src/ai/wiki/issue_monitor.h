#pragma once

// The wiki notification monitor: a background task that, once a minute, asks the wiki for the
// user's unread notifications and the open discussions of every repository linked to a thread,
// queues each new issue event for the threads linked to its repository, keeps per-thread watch
// figures, suggests a link for a Claude conversation that just created a repository, and, when
// the user allows it, delivers the queued items into their threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "ai/wiki/wiki_access.h"
#include "ai/wiki/wiki_delivered.h"
#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "core/ai/refusal.h"

namespace td::ai {

// The monitor with what it remembers of notifications and deliveries (wiki_delivered.h); the
// deliveries of the issue routes go through it too, so that both see one record.
class WikiIssueMonitor {
 public:
  struct Options {
    std::chrono::milliseconds activation_poll = std::chrono::seconds(3);
    std::chrono::milliseconds first_delay = std::chrono::seconds(90);
    std::chrono::milliseconds interval = std::chrono::seconds(60);
    std::chrono::milliseconds scan_limit = std::chrono::seconds(15);
  };
  struct Boundaries {
    base::Clock& clock;
    WikiAccess& wiki;
    // Where a repository suggestion is shown: the thread cache the thread list is served from
    // (entry hands the program's, a test its own).
    ThreadCacheStores& cache;
    SessionScriptRunner scripts{};
  };
  // With the product's values (g++ 12 takes no default argument of a nested type with member
  // initialisers inside its class).
  explicit WikiIssueMonitor(Boundaries boundaries);
  WikiIssueMonitor(Boundaries boundaries, Options options);

  // Starts the monitor once (later calls do nothing) and returns at once: it waits for AI threads
  // to be activated, then the first delay, then polls every interval, for ever. The times it
  // records come from the clock it was handed; after a poll that queued something it
  // refreshes the thread list through census_refresher().
  void spawn();

  // One poll.
  boost::asio::awaitable<void> poll();

  // (session id, repository) of Claude conversations that recently ran the wiki tool's repository
  // or page creation command; empty on any failure.
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> scan_repo_creations();

  WikiAccess& wiki() const { return boundaries_.wiki; }

  // Delivers the key's oldest queued item, or the one carrying notif_id (issue_delivery.h).
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> deliver(std::string key,
                                                                         std::optional<std::int64_t> notif_id);

 private:
  boost::asio::awaitable<void> run();

  Boundaries boundaries_;
  Options options_;
  WikiDelivered delivered_;
  std::once_flag spawned_;
};

}  // namespace td::ai
