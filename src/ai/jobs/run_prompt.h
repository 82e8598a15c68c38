#pragma once

// One prompt handed to one AI conversation inside the editor, as a tracked prompt job: the request
// read and checked, a session id turned into its tab, and the run handed to exactly one road:
// typing into an existing thread by tab id or by session id, or a new thread (after the picker
// when no type is named). Every refusal is decided before anything is focused or typed; every
// answer is also the job's result. A run asked not to take the focus puts the editor's front tabs
// back after it (the history's resume and the background run keep them the same way).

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

#include "ai/census/census.h"
#include "ai/inject/delivery.h"
#include "ai/inject/evidence.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "control/dispatch.h"
#include "core/ai/sid_gates.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The run as the request gives it; members of the wrong JSON type count as absent.
struct RunPromptRequest {
  std::string job;
  std::string prompt;
  bool submit = true;
  std::optional<std::string> tid;  // any text, the empty one included
  std::optional<std::string> sid;  // never empty
  bool fresh = false;              // "new": true
  std::optional<std::string> type;  // never empty
  std::string name;                 // trimmed
  std::vector<std::string> tags;
  nlohmann::json body;
  control::SharedApp app;
  CensusContext context;
};

// The new-thread roads by agent type: a road finishes the job or hands it to the lifecycle hooks.
// A type without a road in the build ends the job "failed". The one table is put together in
// entry/threads_owners.cpp, each type named once, and handed to the run-prompt routes.
using NewThreadRoad = std::function<boost::asio::awaitable<nlohmann::json>(RunPromptRequest request, std::string type)>;
struct RunPromptNewThread {
  std::map<std::string, NewThreadRoad, std::less<>> roads;
};
// The road for the type in the table; the "not available in this build" answer when the table has
// none. The job of a type without a road is finished in `jobs` on `clock`.
boost::asio::awaitable<nlohmann::json> open_new_thread_in(base::Guarded<JobTable>& jobs, const base::Clock& clock,
                                                          const RunPromptNewThread& table,
                                                          RunPromptRequest request,
                                                          std::string type);

// The request read as the table says; the prompt is checked by the run.
RunPromptRequest read_run_prompt_request(const nlohmann::json& body, std::string job);

// The delivery by tab id and by session id (the run has checked and resolved the request), typed
// through `delivery`.
boost::asio::awaitable<nlohmann::json> deliver_by_tid(Delivery& delivery, const RunPromptRequest& request,
                                                      std::string tid, PromptSnapshot snapshot);
boost::asio::awaitable<nlohmann::json> deliver_by_sid(Delivery& delivery, const RunPromptRequest& request,
                                                      std::string sid);

// Whether another job (not `job`) opened a new thread for the sid less than the delivery's fresh
// window ago.
bool sid_of_fresh_new_job(const Delivery& delivery, const std::string& sid, const std::string& job);

// The run: never fails towards its caller; the job is finished (or handed to the hooks) before
// the answer is returned. It types through `delivery` and hands a new thread to `open_new` (with
// an empty one, the default, no type has a road: the job ends "failed" on the delivery's clock).
boost::asio::awaitable<nlohmann::json> ai_threads_run_prompt_impl(Delivery& delivery, control::SharedApp app,
                                                                 nlohmann::json body, std::string job,
                                                                 CensusContext context = {},
                                                                 NewThreadRoad open_new = {});

// Keeping the editor's front tabs: a delivery asked for with `focus` false reads the editor's tab
// list before and after it and brings back to the front the tabs that were there before, the
// group that held the keyboard focus last. Its report joins the delivery's answer as
// "focus_restored".

// Why the front tabs could not be kept: the tab list gave no rows before or after the delivery.
inline constexpr std::string_view kRowsMissingBefore =
    "the editor's tab list did not answer before the delivery, so there was nothing to restore to";
inline constexpr std::string_view kRowsMissingAfter = "the editor's tab list did not answer after the delivery";

// How long the editor settles after the delivery before the tab list is read again.
inline constexpr std::chrono::milliseconds kRestoreSettle{150};

// One editor tab as the editor extension's /tabs answer lists it.
struct TabRow {
  std::int64_t group_index = 0;
  std::int64_t tab_index = 0;
  std::string key;
  bool active = false;        // the group's front tab
  bool active_group = false;  // its group holds the keyboard focus
  bool operator==(const TabRow&) const = default;
};

// The rows of a /tabs answer, in its order; elements without integer indices are dropped.
std::vector<TabRow> rows_from(const nlohmann::json& answer);
// The editor's tab list as `extension` reads it; none when it did not answer or holds no row.
boost::asio::awaitable<std::optional<std::vector<TabRow>>> editor_tab_rows(ExtensionClient extension);
// The tab ids ("g0t2") to bring forward, in order, so the front tabs of `before` are in front again.
std::vector<std::string> restore_plan(const std::vector<TabRow>& before, const std::vector<TabRow>& after);

// Runs the delivery; with `keep` (the request's `focus` is exactly false) between two readings
// of the tab list (editor_tab_rows through `extension`), restoring the front tabs through
// ai_threads_focus over `frames` (noting each in `actions`) and adding "focus_restored" to an object
// answer. The second reading waits kRestoreSettle on `clock` for the editor to settle. The three
// must outlive the run. The focus runs under the run's `gate`, so a run that holds the page-access
// gate keeps its one permit.
boost::asio::awaitable<nlohmann::json> keep_front(bool keep, std::function<boost::asio::awaitable<nlohmann::json>()> delivery,
                                                  base::Clock& clock, TabActions& actions, const webview::FrameBus& frames,
                                                  ExtensionClient extension, webview::GateContext gate);

}  // namespace td::ai
