#pragma once

// What the delivery of a prompt into a chat box waits for and on: the clock of its pauses and time
// limits and their lengths, for the inject by DOM, the content-targeted inject, the binding of a
// session id to its tab, the run of a prompt job around them (with the picker that asks which AI a
// new thread is for), the evidence poll after the typing
// and the watch of a job parked for the agent's hooks; and what its deliveries share: the lock that
// lets one type at a time, the short memory of chat boxes just found, and where the scans of the
// transcripts run. The program makes one in entry/ and hands it, at
// their construction, to the owners that type through it (the routes, the new-thread roads, the wiki's
// injector); a test makes its own with a clock of its own and shorter pauses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/inject/evidence.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/composer_location.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/terminal_launch.h"
#include "core/ai/thread_cache.h"
#include "core/workspace/exec/editor_wake.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

struct InjectDomOptions {
  std::chrono::milliseconds cache_age{10000};     // a census this young is reused
  std::chrono::milliseconds census_limit{12000};  // the census read without a location
  std::chrono::milliseconds mount_pass{250};      // between the censuses of the mount wait
  int mount_passes = 12;
  std::chrono::milliseconds trusted_pass{25};  // between the read-backs after a trusted insert
  int trusted_passes = 60;
  std::chrono::milliseconds check_wait{1500};  // before each delivery check
};

struct InjectTargetedOptions {
  std::chrono::milliseconds after_focus{1500};
  std::chrono::milliseconds disk_retry{2000};   // before the second read of an empty session list
  std::chrono::milliseconds probe_retry{2200};  // after each failed probe attempt
  int attempts = 10;
};

struct BindOptions {
  int passes = 8;
  std::chrono::milliseconds pass_gap{400};
};

// The run of a prompt job into an existing thread.
struct RunPromptOptions {
  std::chrono::milliseconds lock_limit{90'000};  // waiting for the delivery lock
  std::chrono::milliseconds bind_limit{40'000};
  std::chrono::milliseconds inject_limit{40'000};
  std::chrono::milliseconds resolve_first_gap{1500};
  std::chrono::milliseconds resolve_gap{2000};
  int resolve_rounds = 2;
  int resolve_rounds_fresh = 11;  // the sid of a new thread another call opened moments ago
  std::chrono::milliseconds fresh_job{120'000};
};

// The waits of a pick of the AI for a new thread.
struct PickerOptions {
  std::chrono::milliseconds tick{1000};              // how often the heartbeat is checked
  std::chrono::milliseconds stale{6000};             // no heartbeat (or none ever) for this long: default
  std::chrono::milliseconds autopick_limit{45'000};  // longest wait while a signed-in default exists
  std::chrono::milliseconds manual_limit{600'000};   // longest wait otherwise
  std::chrono::milliseconds antigravity_cache{60'000};
};

// The poll that looks for the prompt in the workspace's transcripts after it was sent.
struct EvidenceOptions {
  int tries = 4;
  std::chrono::milliseconds gap{1500};  // before each scan
};

// The watch of a job parked for the agent's lifecycle hooks.
struct HookWaitOptions {
  std::chrono::milliseconds quiet{30'000};   // no turn event this long after parking: "delivered"
  std::chrono::milliseconds still{570'000};  // then this much longer still working: "still_working"
};

// The provider keys the agent harness knows to be signed in, in the harness's order; none when no
// verdicts exist. The harness lives above the AI engine, so entry/ hands the delivery its reading.
struct SignedInAisSource {
  std::function<std::optional<std::vector<std::string>>()> read;
};

// The receiving end of one pick's answer (ai/jobs/picker.h), held by a shared pointer: a delivery
// that knows the type only by name can still let its waiters go.
class PickWaiter;
// Pick id -> the waiter of that pick; pick id -> the last heartbeat of its page. The pick routes
// bound to the delivery hand the page's answers and beats to its picks by the pick id alone.
struct PickWaiters {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PickWaiter>, std::less<>> by_id;
};
struct PickAlive {
  std::mutex mutex;
  std::map<std::string, base::TimePoint, std::less<>> by_id;
};

// What the picker keeps between the picks of one delivery: the number of the next pick and the
// editor extension's last answer whether Antigravity is installed, with the time it came; and the
// picks waiting for the page now, with their heartbeats.
struct PickMemory {
  std::atomic<std::uint64_t> next_pick{1};
  std::mutex antigravity_mutex;
  std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> antigravity;
  PickWaiters waiters;
  PickAlive alive;
};

class Delivery {
 public:
  struct Options {
    InjectDomOptions dom{};
    InjectTargetedOptions targeted{};
    BindOptions bind{};
    RunPromptOptions run{};
    PickerOptions picker{};
    EvidenceOptions evidence{};
    HookWaitOptions hooks{};
  };
  struct Boundaries {
    base::Clock& clock;
    // The frame bus the typing runs its page scripts over (the program's web views ride on it);
    // kept as a copy, so the one handed in need only last the construction.
    const webview::FrameBus& frames;
    // The census the typing reads the threads' chat boxes from, and the callers around the typing
    // find a thread's tab in: entry hands the program's, a test one of its own.
    CensusRun census;
    // The census the settle of a new thread's staged name reads its tab from and leaves in the
    // thread cache: entry hands the program's, a test one of its own.
    CensusRefreshSource refresh;
    // The prompt jobs the runs open, move and finish: entry hands the program's one table, a test
    // a table of its own.
    base::Guarded<JobTable>& jobs;
    // Where the snapshot of the transcripts before the typing, the scan for the prompt after it and
    // the read of the conversations on disk run (entry hands the workspace's, as the work user);
    // kept as a copy, so the one handed in need only last the construction.
    const SessionScriptRunner& scripts;
    // The last census the typing reuses and leaves for the others: entry hands the program's
    // stores, a test stores of its own.
    ThreadCacheStores& thread_cache;
    // The editor extension's HTTP client the runs ask for the tab list, the reveal of a tab, the
    // providers the picker offers and the extension's verbs (entry hands the program's port lookup
    // and peers); kept as a copy.
    const ExtensionClient& extension;
    // Who is signed in, which the picker's default for a new thread follows (entry hands the agent
    // harness's verdicts); kept as a copy.
    const SignedInAisSource& signed_in;
    // The sids that replaced one another, which the binding of a sid to its tab and the check of
    // the conversation a tab shows follow: entry hands the program's one map, the same the hooks
    // and the other lookups record into and read, a test a map of its own.
    base::Guarded<SidAliasMap>& sid_aliases;
    // The last list of the conversations on the workspace's disk, which the content-targeted
    // inject and the evidence poll reuse while it is fresh: entry hands the object it hands the
    // census, a test one of its own.
    base::Guarded<base::Taken<ConversationRecords>>& disk_sessions;
    // Whether the main window is off screen, and the hold that keeps the editor's web views awake
    // for the work a run asks of their pages: entry hands the program's, the one its window's
    // drawing suppression writes and reads, a test one of its own.
    workspace::EditorWakeState& wake;
    // The routes of the chat boxes' frames, which the typing goes straight to and its own
    // collections record: entry hands the store its census records into, so a box the census found
    // is typed into without a walk of every frame; left out, the delivery learns from its own
    // collections alone.
    std::shared_ptr<CtxRoutes> ctx_routes = std::make_shared<CtxRoutes>();
    // Where the tabs its roads open or bring to the front are noted, which the tab keeper reads:
    // entry hands the program's one, which the keeper is handed too; left out, the delivery's
    // actions are its own.
    std::shared_ptr<TabActions> tab_actions = std::make_shared<TabActions>();
  };
  explicit Delivery(Boundaries boundaries) : Delivery(std::move(boundaries), Options{}) {}
  Delivery(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        frames_(boundaries.frames),
        census_(std::move(boundaries.census)),
        refresh_(std::move(boundaries.refresh)),
        jobs_(boundaries.jobs),
        scripts_(boundaries.scripts),
        thread_cache_(boundaries.thread_cache),
        extension_(boundaries.extension),
        signed_in_(boundaries.signed_in),
        sid_aliases_(boundaries.sid_aliases),
        disk_sessions_(boundaries.disk_sessions),
        wake_(boundaries.wake),
        ctx_routes_(std::move(boundaries.ctx_routes)),
        tab_actions_(std::move(boundaries.tab_actions)),
        options_(options) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  base::Clock& clock() const { return clock_; }
  const webview::FrameBus& frames() const { return frames_; }
  const Options& options() const { return options_; }
  boost::asio::awaitable<nlohmann::json> census(CensusContext context) const { return census_.run(context, {}); }
  const CensusRun& census_run() const { return census_; }
  const CensusRefreshSource& refresh() const { return refresh_; }
  base::Guarded<JobTable>& jobs() const { return jobs_; }
  const SessionScriptRunner& scripts() const { return scripts_; }
  ThreadCacheStores& thread_cache() const { return thread_cache_; }
  const ExtensionClient& extension() const { return extension_; }
  const SignedInAisSource& signed_in() const { return signed_in_; }
  base::Guarded<SidAliasMap>& sid_aliases() const { return sid_aliases_; }
  base::Guarded<base::Taken<ConversationRecords>>& disk_sessions() const { return disk_sessions_; }
  workspace::EditorWakeState& wake() const { return wake_; }
  CtxRoutes& ctx_routes() const { return *ctx_routes_; }
  TabActions& tab_actions() const { return *tab_actions_; }
  // Serialises the deliveries into the editor, the outermost lock of each: the editor takes one
  // prompt at a time whoever sends it, and the program types through its one delivery.
  base::AsyncMutex& inject_lock() const { return inject_lock_; }
  // Where the chat boxes the roads just found are, so the typing that follows skips the census.
  ComposerLocations& composer_locations() const { return composer_locations_; }
  // The picker's memory is this delivery's: a new delivery numbers its picks from 1 and asks the
  // extension afresh.
  PickMemory& pick_memory() const { return pick_memory_; }
  // The transcript scans of this delivery's prompts take turns on it, and its snapshots are
  // numbered by it: the program types through its one delivery, so the snapshot files' names stay
  // unique in the one workspace it scans.
  PromptScans& prompt_scans() const { return prompt_scans_; }

 private:
  base::Clock& clock_;
  const webview::FrameBus frames_;
  const CensusRun census_;
  const CensusRefreshSource refresh_;
  base::Guarded<JobTable>& jobs_;
  const SessionScriptRunner scripts_;
  ThreadCacheStores& thread_cache_;
  const ExtensionClient extension_;
  const SignedInAisSource signed_in_;
  base::Guarded<SidAliasMap>& sid_aliases_;
  base::Guarded<base::Taken<ConversationRecords>>& disk_sessions_;
  workspace::EditorWakeState& wake_;
  const std::shared_ptr<CtxRoutes> ctx_routes_;
  const std::shared_ptr<TabActions> tab_actions_;
  const Options options_;
  mutable PickMemory pick_memory_;
  mutable base::AsyncMutex inject_lock_;
  mutable ComposerLocations composer_locations_;
  mutable PromptScans prompt_scans_;
};

}  // namespace td::ai
