#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_answer.h"
#include "base/clock.h"
#include "base/guarded.h"

// The last census of AI threads (the thread tree) and the small stores its callers share. The
// tree is replaced whole by a census and patched in place by the DOM-event intake; every change
// raises the tree sequence and wakes the long-poll's waiters at once.

namespace td::ai {

// The lifecycle hooks: how many events arrived since start (the first is 1) and the last one
// with the instant it arrived.
struct HookEvent {
  base::TimePoint at;
  nlohmann::json body;
};

// The stores themselves, each under its own lock: the cached tree with the instant it was stored,
// the sweeper's signature, the DOM-event ring, the intake's last census and the hook events; and
// the tree's sequence with its long-poll's waiters, which only ever grows.
struct ThreadCacheStores {
  base::Guarded<std::optional<std::pair<nlohmann::json, base::TimePoint>>> tree;
  base::Guarded<std::string> sig;
  base::Guarded<std::deque<nlohmann::json>> dom_events;
  base::Guarded<std::optional<base::TimePoint>> dom_census_at;
  base::Guarded<std::optional<HookEvent>> hook_last;
  std::atomic<std::uint64_t> hook_count{0};
  // The waiters on this tree alone, each woken once by the next bump of this cache: a change to
  // another cache (a test's) never wakes them.
  struct Waiters {
    std::mutex mutex;
    std::atomic<std::uint64_t> seq{0};
    std::list<base::Answer<void>> waiting;
  };
  Waiters waiters;
};
// Where the process keeps them, which the functions below without a ThreadCacheStores read and
// change.
ThreadCacheStores& process_thread_cache();

// The cached tree when it is no older than max_age on `clock` (an age equal to it still counts),
// with `cache_age_ms` added when it is an object; none otherwise.
std::optional<nlohmann::json> ai_threads_cache_get(ThreadCacheStores& stores, std::chrono::nanoseconds max_age,
                                                   const base::Clock& clock);
// The age for callers that need only which tabs and conversations there are, not their states:
// they take whatever census was stored last, so long as it is from the last hour.
inline constexpr std::chrono::seconds kLastCensusAge{3600};
// Stores a copy stamped now on `clock`, then bumps the tree sequence.
void ai_threads_cache_put(ThreadCacheStores& stores, const nlohmann::json& tree, const base::Clock& clock);
// Runs the patch on the cached tree under the cache's lock (the stamp stays); true and a bump
// when the patch reported a change. An empty cache runs nothing and answers false.
bool ai_threads_cache_patch(ThreadCacheStores& stores, const std::function<bool(nlohmann::json& tree)>& patch);

// The tree sequence: raised by every put and effective patch, never lowered.
std::uint64_t ai_threads_tree_seq(const ThreadCacheStores& stores);
// Raises the sequence and wakes every task waiting for a change of this cache.
void ai_threads_tree_bump(ThreadCacheStores& stores);
// Completes when the sequence passes `since` or the limit runs out on `clock`; the sequence read last.
boost::asio::awaitable<std::uint64_t> ai_threads_wait_tree(ThreadCacheStores& stores, base::Clock& clock,
                                                           std::uint64_t since, std::chrono::milliseconds limit);

// The patches of the DOM-event intake.
// "tabs_snapshot": regroups the rows by the snapshot's tabs (matched by `ai_title`, else
// `label`; of several rows with the tab's title, the one whose `tid` is the tab's position);
// sets `unmatched` when a tab found no row, or several and none of them at its position.
bool patch_tabs_snapshot(nlohmann::json& tree, const nlohmann::json& snapshot_groups, bool& unmatched);
// "tab_closed": removes the first row with that label.
bool patch_tab_closed(nlohmann::json& tree, const std::string& label);
// "tab_renamed": relabels every row with that tid and drops its `label_full`.
bool patch_tab_renamed(nlohmann::json& tree, const std::string& tid, const std::string& label);
// "tab_foreground" and "group_focused": the focused group, its active tab and the foreground rows.
bool patch_focus(nlohmann::json& tree, std::optional<std::int64_t> group, std::optional<std::int64_t> tab);

// The sweeper's last tab-strip signature in the stores they are handed.
std::string ai_threads_sig(ThreadCacheStores& stores);
void set_ai_threads_sig(ThreadCacheStores& stores, std::string sig);

// The ring of the last 100 DOM events of these stores, oldest first.
inline constexpr std::size_t kDomEventRing = 100;
void ai_threads_dom_events_push(ThreadCacheStores& stores, nlohmann::json event);
std::vector<nlohmann::json> ai_threads_dom_events(ThreadCacheStores& stores);

// When the DOM-event intake of these stores last started a census of its own.
std::optional<base::TimePoint> ai_threads_dom_event_census_at(ThreadCacheStores& stores);
void set_ai_threads_dom_event_census_at(ThreadCacheStores& stores, base::TimePoint at);

// An agent hook's event counted in these stores and kept as the last: its number (the count after
// it); its instant is read from `clock`.
std::uint64_t ai_threads_hook_record(ThreadCacheStores& stores, const base::Clock& clock, nlohmann::json body);
std::uint64_t ai_threads_hook_count(const ThreadCacheStores& stores);
std::optional<HookEvent> ai_threads_hook_last(ThreadCacheStores& stores);

}  // namespace td::ai
