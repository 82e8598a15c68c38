#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/thread_binding.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/extension_client.h"
#include "base/port_config.h"
#include "core/ai/thread_cache.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/codex_keybinding.h"
#include "webview/eval/frame_eval.h"
#include "ai/sessions/kimi_sessions.h"
#include "core/ai/activation.h"
#include "core/ai/refusal.h"
#include "ai/sessions/mention_roster.h"
#include "core/ai/shared_stores.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"
#include "core/ai/sid_gates.h"
#include "core/ai/sid_lookup.h"

// The AI-thread census: the one list of the editor tabs that host an AI agent, grouped by
// editor group, built from the editor's tab strip, the editor extension's tab list and the chat
// web views. Refused while AI Threads is parked unless the request asked for it explicitly; run
// under the page-access gate, so that its many page evaluations count as one holder.

namespace td::ai {

// What the caller's task carries down: its one-shot intent and whether it holds the gate.
struct CensusContext {
  bool intent = false;
  webview::GateContext gate{};
};

struct CensusLimits {
  webview::ContextEvalLimits eval{};  // the tab-strip and chat web-view evaluations (20 s)
  SessionScanLimits sessions{};       // the Claude conversations on disk
  KimiLookupLimits kimi{};            // Kimi session ids of named Kimi threads
  CodexKeybindingTiming codex{};     // the Codex chord each census makes sure of
};

inline constexpr std::string_view kCensusRefused = "AI Threads is not active (no panel and no integrator this session)";
inline constexpr std::string_view kWorkbenchNotRendered = "workbench not rendered (VS Code still loading?)";
// The census's own hint, the same in every success record (284 characters).
inline constexpr std::string_view kCensusHint =
    "instantiated=false means the tab exists but VS Code has NOT materialized its webview: prompt injection cannot "
    "work until it is focused once. POST /ai-threads/focus {label} foregrounds a thread; POST /ai-threads/inject "
    "{label, prompt, submit} types into it (focuses first when needed).";

// What the census keeps from one run to the next: the refusals since start (the first three are
// logged with a backtrace) and the last list of rows not identified by their own resource (logged
// when it changes).
struct CensusMemory {
  std::atomic<std::uint32_t> refusals{0};
  std::mutex suspect_mutex;
  std::string last_suspect;
};
// The process's: entry hands it to the census it makes, so that the log counts every refusal of
// the process once.
CensusMemory& process_census_memory();

// What an owner's census runs on, handed in whole.
struct CensusParts {
  base::Clock& clock;
  webview::FrameBus frames;       // the editor's frames the tab strip and the chat boxes are read in
  SessionScriptRunner scripts;    // where the conversations on disk are listed
  ExtensionClient extension;      // the extension's tab list
  ThreadCacheStores& cache;       // the previous census
  CensusMemory& memory;           // its refusals and suspects
  // The editor's port (only its frames count) and the control API's, whose /iframe-eval is the
  // tab-strip search's last resort.
  base::PortConfig ports;
  ThreadStoreFiles files;         // the stored names, drafts, tags and repository links
  base::Guarded<ThreadActivityMap>& activity;  // each thread's latest activity word
  SharedStores& shared;           // the resume pins of the tabs a resume or a job opened, the texts logged once
  base::Guarded<KimiSidCache>& kimi_sids;      // the Kimi session ids looked up by title
  WikiThreadStores& wiki;         // the wiki side's queued issues, watch figures and suggestions
  base::Guarded<std::vector<StagedLabel>>& staged;   // names and tags waiting for their thread's id
  base::Guarded<base::Taken<ConversationRecords>>& disk_sessions;  // the last scan of the conversations
  base::Guarded<base::Taken<MentionRoster>>& roster;  // the last mention roster
  std::atomic<bool>& codex_seeded;  // whether the Codex chord is in place this run
  // Where the chat boxes' frames it finds are recorded: entry hands the store the delivery types
  // by, a test one of its own.
  CtxRoutes& ctx_routes;
  // Whether AI Threads are on, which a census without the intent needs, and where its scan shows.
  AiThreadsSwitch& power;
};
// The program's census on `parts`: the result record, or {ok:false, error} when refused (AI
// Threads is parked and no request carries the intent) or when the workbench did not answer; the
// pipeline runs behind the entry's gate. Its time and its follow-up's pause are read from the
// parts' clock; those held by reference must outlive the call.
boost::asio::awaitable<nlohmann::json> program_census(CensusParts parts, CensusContext context,
                                                      CensusLimits limits = {});
// The census as an owner reaches it, handed in at its construction: entry hands the program's, a
// test one that scripts its answers or one on parts of its own.
struct CensusRun {
  std::function<boost::asio::awaitable<nlohmann::json>(CensusContext context, CensusLimits limits)> run;
};
// The pipeline itself on `parts`, which must outlive the call, for the entry (which holds the gate).
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_census_inner(const CensusParts& parts,
                                                                                       CensusLimits limits = {});

// The success record around the finished rows: the summary from the counts of the row pass, the
// tab-strip record and the Claude conversations on disk, the identity figures (logged when the
// rows not identified by their own resource changed since the last census) and the hint.
nlohmann::json census_result(nlohmann::json groups, const CensusCounts& counts, const nlohmann::json& tab_strip,
                             const ConversationRecords& sessions);
// The same, the identity line logged against `memory`'s last suspects.
nlohmann::json census_result(nlohmann::json groups, const CensusCounts& counts, const nlohmann::json& tab_strip,
                             const ConversationRecords& sessions, CensusMemory& memory);

// The record from the tab-strip record and the chat context records alone (no conversations on
// disk, no stored names, drafts, activity or pins; every row's tags empty).
nlohmann::json census_record(const base::Clock& clock, const nlohmann::json& tab_strip,
                             const std::vector<nlohmann::json>& contexts);

// Refused censuses since start, of the process's census memory.
std::uint32_t ai_threads_census_refusals();

// A session id (sid) turned into the editor tab that shows its conversation, over a fresh census:
// the plain form for callers that only need the tab, the contested form for callers that decide
// themselves what other claimants mean. And the close request turned into one exact tab.

// The row carrying the sid (or, failing that, one of the sids it replaced, as recorded in
// `aliases`, the caller's map, which must outlive the call), with the claimants the lookup found;
// nothing when no tab carries it or the census was refused. Each lookup runs a census of its own on
// `census`: always fresh, never the cached tree, with the caller's intent and gate.
boost::asio::awaitable<std::optional<SidLookup>> ai_threads_resolve_sid_contested(CensusRun census,
                                                                                  base::Guarded<SidAliasMap>& aliases,
                                                                                  std::string sid,
                                                                                  CensusContext context = {});
// The same without the claimants: (tid, title).
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> ai_threads_resolve_sid(
    CensusRun census, base::Guarded<SidAliasMap>& aliases, std::string sid, CensusContext context = {});

inline constexpr std::string_view kCensusNoAnswer = "the tab census did not answer";

// The tab a close request names, over a fresh census on `census` that is also stored in `cache`
// (the caller's thread cache, which must outlive the call), stamped on `clock`.
boost::asio::awaitable<CloseGate> ai_threads_resolve_close(CensusRun census, ThreadCacheStores& cache,
                                                           const base::Clock& clock,
                                                           std::optional<std::string> sid,
                                                           std::optional<std::string> tid,
                                                           std::optional<std::string> label,
                                                           std::optional<std::string> res, CensusContext context = {});

}  // namespace td::ai
