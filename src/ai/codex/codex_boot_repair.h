#pragma once

// The boot repair of Codex tabs: one task for the life of the process that, every few seconds
// early and every 45 s later, looks at Codex's backend when there is reason to, reopens the tabs
// that waited on a backend that was replaced, retries tabs whose reopen failed and finds broken
// Codex tabs (a front tab without a web view, background tabs after a renderer time-out, pages
// showing Codex's start-up error) to close and reopen them, at most four times per tab between
// successes. Tabs are named by their census resource; "new" is a tab without a conversation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/codex/codex_runtime.h"
#include "ai/census/census.h"
#include "ai/history/history_listing.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"
#include "ai/tabs/tab_close.h"
#include "core/ai/refusal.h"
#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// What the task keeps across its cycles.
struct CodexRepairState {
  std::map<std::string, std::uint8_t> attempts;     // repairs since the last success or switch
  std::map<std::string, std::uint8_t> front_stall;  // cycles a front tab was seen without a web view
  std::vector<std::string> orphans;                 // tabs whose reopen failed, to be reopened again
  std::uint32_t cycle = 0;
  std::int64_t last_switch_seen = 0;  // the switch time last followed up (Unix ms)
  std::uint32_t reopened = 0;         // tabs reopened in the current cycle
};

// The three ways a Codex tab is found broken; each has its own lines.
enum class CodexRepairPath { front, background, dead_page };

// The log check's workspace command for a window of `seconds`.
std::string codex_timeout_command(std::int64_t seconds);

// The boot repair and the parked heal. Made once in entry/ beside the runtime it asks about the
// backend; a test makes its own with a scripted backend, workspace and census, and a test clock.
// The page script that reports a chat frame showing Codex's start-up error ("" or
// {"td_cx_dead":true,"wid":...}) is codex_dead_page_script() (ai/codex/scripts.h); the stale
// notifications are cleared with the reconnect watcher's script (stale_codex_toasts_script).
class CodexRepair {
 public:
  struct Options {
    std::chrono::milliseconds activation_poll = std::chrono::seconds(3);
    std::chrono::milliseconds first_delay = std::chrono::seconds(12);
    std::chrono::milliseconds early_pause = std::chrono::seconds(8);
    std::chrono::milliseconds late_pause = std::chrono::seconds(45);
    std::chrono::milliseconds close_limit = std::chrono::seconds(45);
    std::chrono::milliseconds reopen_limit = std::chrono::seconds(60);
    std::chrono::milliseconds before_reopen = std::chrono::milliseconds(800);
    std::chrono::milliseconds between_tabs = std::chrono::milliseconds(1200);
    std::chrono::milliseconds between_orphans = std::chrono::seconds(1);
    std::chrono::milliseconds timeout_script_limit = std::chrono::seconds(12);
    // The parked heal: its log checks (after its start), the heal request's limit, the pause before
    // each notification clean-up, and how long it keeps the tabs after it ends.
    std::vector<std::chrono::seconds> heal_checks = {std::chrono::seconds(45), std::chrono::seconds(95)};
    std::chrono::seconds heal_limit = std::chrono::seconds(180);
    std::chrono::milliseconds heal_cleanup_pause = std::chrono::seconds(2);
    std::chrono::milliseconds heal_hold = std::chrono::seconds(330);
    TabCloseTiming close{};  // the close of a tab before its reopen
  };
  struct Boundaries {
    base::Clock& clock;
    // The thread cache the repair reads the last census from and stores the fresh one and its
    // count in: entry hands the program's one, a test its own.
    ThreadCacheStores& cache;
    CodexBackend backend;
    // The switches each cycle and the parked heal follow, and the heal's hold on the Codex tabs.
    RecoverySwitches& switches;
    // Where the log check and the history report run; only `run` is used.
    SessionScriptRunner scripts{};
    // The fresh census after a repair.
    CensusRun census;
    // The editor's frames the dead-page check reads and the stale notifications are cleared in.
    webview::FrameBus frames{};
    // The editor extension the parked heal asks to heal Codex's tabs: entry hands the program's
    // client, a test its own.
    ExtensionClient extension{};
    // Codex's conversation history read now: none when the read failed. Empty: read through
    // `scripts`.
    std::function<boost::asio::awaitable<std::optional<nlohmann::json>>()> history{};
    // The reopen: a tab without a conversation through the new-tab chord, one with a conversation
    // through its resume. Both sit above this library: entry hands the program's (its new-thread
    // owner's chord and its history owner's resume), a test its own; one not handed is refused as
    // not available in this build.
    std::function<boost::asio::awaitable<nlohmann::json>(std::string kind)> new_tab{};
    std::function<boost::asio::awaitable<nlohmann::json>(std::string kind, std::string id)> resume{};
  };
  explicit CodexRepair(Boundaries boundaries);
  CodexRepair(Boundaries boundaries, Options options);
  CodexRepair(const CodexRepair&) = delete;
  CodexRepair& operator=(const CodexRepair&) = delete;

  // Close and reopen one tab for the switch follow-up: true when the reopen worked.
  boost::asio::awaitable<bool> close_reopen(std::string resource);
  // Close and reopen one tab for a repair path, counting the attempt; a failed reopen becomes an
  // orphan. True when the tab was closed.
  boost::asio::awaitable<bool> repair_tab(CodexRepairState& state, std::string resource, CodexRepairPath path);
  // One cycle (without the pause before it).
  boost::asio::awaitable<void> cycle(CodexRepairState& state);
  // The last step of a cycle: detection of broken Codex tabs, their repair and the clean-up.
  boost::asio::awaitable<void> scan_and_repair(CodexRepairState& state, bool timed_out);
  // The task: waits for activation, then cycles for ever.
  boost::asio::awaitable<void> run();
  // Starts it as a task of its own (the sweeper does, beside its own tasks).
  void spawn();

  // Whether Codex's newest logs name a background-tab time-out less than `seconds` old; false on
  // every failure.
  boost::asio::awaitable<bool> timeout_recent(std::int64_t seconds);
  // Whether Codex's conversation history, read now, lists a conversation (so a closed tab can be
  // reopened); false when the read fails or times out, never from an older read.
  boost::asio::awaitable<bool> repair_possible();

  // The parked heal: while Codex's tab warm-up is off, watches Codex's log for a background-tab
  // time-out after an editor start and asks velk-vscode to heal the parked tabs in place. The tab
  // mirror starts it (through codex_parked_heal_starter) after taking the ownership.
  boost::asio::awaitable<void> parked_heal();
  // Starts it as a task of its own: what spawn_codex_parked_heal runs (entry/ wires it).
  void start_parked_heal();

  const Options& options() const { return options_; }

 private:
  boost::asio::awaitable<void> store_fresh_census();
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> close_step(std::string resource);
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> reopen_step(std::string id);
  boost::asio::awaitable<void> backend_step();
  boost::asio::awaitable<bool> switch_follow_up(CodexRepairState& state, const std::vector<std::string>& rows);
  boost::asio::awaitable<bool> orphan_retry(CodexRepairState& state);

  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::ai
