#pragma once

// A run-prompt's new Codex or Kimi conversation: a fresh tab of the agent opened (or an empty
// panel already open reused), told apart from every other tab of the editor, its own chat box
// waited for, and the prompt typed there and nowhere else. Concurrent deliveries keep apart by
// claiming the tab id they found; the job ends with the typing or is parked for the hooks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/run_prompt.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

class NewThreads;

// The road's waits and limits, in the new-thread owner's options; its pauses and its bounded waits
// for the mirror's next census run on the owner's clock.
struct CodexKimiThreadOptions {
  std::chrono::milliseconds search{15'000};          // the mirror's look for the fresh tab
  std::chrono::milliseconds extension_look{5'000};   // then the extension's list once
  std::chrono::milliseconds mirror_cycle{5'000};     // longest wait for a mirror change
  int census_passes = 4;                             // without the mirror
  std::chrono::milliseconds census_gap{1'000};
  std::chrono::milliseconds census_limit{10'000};
  std::chrono::milliseconds recent_census_age{120'000};  // a session seen this recently keeps its panel
  std::chrono::milliseconds pre_open_census_age{5'000};
  std::chrono::milliseconds after_found{1'200};
  std::chrono::milliseconds focus_settle{900};
  std::chrono::milliseconds focus_settle_retry{1'800};
  std::chrono::seconds mount{45};                    // the chat box's mount wait per attempt
  std::chrono::milliseconds locate_limit{15'000};
  std::chrono::milliseconds mount_gap{700};
  std::chrono::milliseconds inject_limit{25'000};
  std::chrono::milliseconds retry_gap{2'500};
  std::chrono::seconds first_run_budget{3};
};

// The tabs as the road saw them before the open.
struct PreOpenTabs {
  std::vector<nlohmann::json> snapshot;                // the extension's rows, else the mirror's
  std::set<std::string> resources;                     // their `resource` texts
  std::set<std::string> recent_sessions;               // tids of census rows with a session (census < 120 s)
  std::optional<std::set<std::string>> census_tids;    // the kind's census tids (mirror not live only)
  std::set<std::string> sessions;                      // every session id those sources named
};

// The mirror's candidate for the fresh tab: the first row whose resource was not seen before the
// open (any resource while none was), else the first active row when the list grew.
std::optional<nlohmann::json> fresh_tab_candidate(const std::vector<nlohmann::json>& rows, const PreOpenTabs& before);

// The census's fresh tab of the kind among its rows that are no terminal and not in `claims`: the
// first that is new since the pre-open census (without one: has no session) and has no session,
// else the first new one, else the first without a session.
std::optional<std::string> fresh_census_tab(const nlohmann::json& census, const std::string& kind,
                                            const std::optional<std::set<std::string>>& before, GuardedSet& claims);

// The one session a hook proves took the prompt: of this kind, whose first hook (SessionStart or
// UserPromptSubmit) came at or after `since`, held by no other tab, job or pre-open row (`held`),
// and the only such one; when the tab's own row names a session (`own`), that one. Nothing
// otherwise.
std::optional<std::string> hook_proven_session(const std::vector<HookSession>& sessions, const std::string& kind,
                                               std::uint64_t since, const std::set<std::string>& held,
                                               const std::optional<std::string>& own);

// The road itself; never fails: the job's final answer (or the parked answer).
boost::asio::awaitable<nlohmann::json> ai_threads_new_codex_kimi_thread(NewThreads& threads, std::string job,
                                                                       std::string kind, std::string prompt, bool submit,
                                                                       bool intent = false,
                                                                       webview::GateContext gate = {});

// Run-prompt's `new: true` road for types "codex" and "kimi" (entry/threads_owners.cpp puts it in
// the table the run-prompt routes are handed).
boost::asio::awaitable<nlohmann::json> codex_kimi_thread_road(NewThreads& threads, RunPromptRequest request,
                                                              std::string type);

}  // namespace td::ai
