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

#include "ai/composer_location.h"
#include "ai/job_state/hook_sessions.h"
#include "ai/jobs/run_prompt.h"
#include "base/slot.h"
#include "webview/eval/cdp_gate.h"

namespace td::ai {

// What the road reaches beyond itself. The defaults are the real sources and operations; a test
// scripts them and drives `now` from its `sleep` and `wait_mirror`.
struct CodexKimiThreadSteps {
  std::function<bool()> mirror_live;
  // The extension's tab rows of one kind; nothing when it did not answer.
  std::function<boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>>(std::string kind)> extension_tabs;
  // The tab mirror's rows of one kind; nothing before its first census.
  std::function<std::optional<std::vector<nlohmann::json>>(std::string kind)> mirror_tabs;
  std::function<std::optional<nlohmann::json>(std::chrono::milliseconds max_age)> cached_census;
  // A fresh census; nothing when it did not answer within the limit.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(std::chrono::milliseconds limit, bool intent)>
      census;
  std::function<boost::asio::awaitable<void>(std::string kind)> first_run_seed;
  std::function<boost::asio::awaitable<nlohmann::json>(nlohmann::json body)> new_any;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string tid, webview::GateContext)> focus;
  std::function<boost::asio::awaitable<std::optional<ComposerLocation>>(std::string tid, webview::GateContext)> locate;
  std::function<boost::asio::awaitable<std::uint32_t>(std::uint32_t budget_secs)> codex_first_run_pass;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string tid, std::string prompt, bool submit,
                                                       webview::GateContext)>
      inject;
  std::function<std::vector<HookSession>()> hook_sessions;
  // Whether the mirror stored a census within the limit.
  std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds limit)> wait_mirror;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
base::Slot<CodexKimiThreadSteps>& codex_kimi_thread_steps();

struct CodexKimiThreadTiming {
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
  std::uint32_t first_run_budget_secs = 3;
};
base::Slot<CodexKimiThreadTiming>& codex_kimi_thread_timing();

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

// The census's fresh tab of the kind among its unclaimed rows that are no terminal: the first that
// is new since the pre-open census (without one: has no session) and has no session, else the
// first new one, else the first without a session.
std::optional<std::string> fresh_census_tab(const nlohmann::json& census, const std::string& kind,
                                            const std::optional<std::set<std::string>>& before);

// The one session a hook proves took the prompt: of this kind, whose first hook (SessionStart or
// UserPromptSubmit) came at or after `since`, held by no other tab, job or pre-open row (`held`),
// and the only such one; when the tab's own row names a session (`own`), that one. Nothing
// otherwise.
std::optional<std::string> hook_proven_session(const std::vector<HookSession>& sessions, const std::string& kind,
                                               std::uint64_t since, const std::set<std::string>& held,
                                               const std::optional<std::string>& own);

// The road itself; never fails: the job's final answer (or the parked answer).
boost::asio::awaitable<nlohmann::json> ai_threads_new_codex_kimi_thread(std::string job, std::string kind,
                                                                       std::string prompt, bool submit,
                                                                       bool intent = false,
                                                                       webview::GateContext gate = {});

// Run-prompt's `new: true` road for types "codex" and "kimi" (entry/services.cpp puts it in the
// table of run_prompt_new_thread()).
boost::asio::awaitable<nlohmann::json> codex_kimi_thread_road(RunPromptRequest request, std::string type);

}  // namespace td::ai
