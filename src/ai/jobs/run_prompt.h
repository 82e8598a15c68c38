#pragma once

// One prompt handed to one AI conversation inside the editor, as a tracked prompt job: the request
// read and checked, a session id turned into its tab, and the run handed to exactly one road:
// typing into an existing thread by tab id or by session id, or a new thread (after the picker
// when no type is named). Every refusal is decided before anything is focused or typed; every
// answer is also the job's result.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/prompt_snapshot.h"
#include "ai/sid_gates.h"
#include "ai/sid_lookup.h"
#include "base/slot.h"
#include "control/dispatch.h"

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

// What the run reaches beyond itself. The defaults are the real operations; the new-thread roads
// are not in this build and never claim success.
struct RunPromptSteps {
  std::function<boost::asio::awaitable<std::optional<SidLookup>>(std::string sid, CensusContext)> resolve_sid;
  std::function<boost::asio::awaitable<PromptSnapshot>()> snapshot;
  // The content-targeted inject into the thread at the tab (focus allowed).
  std::function<boost::asio::awaitable<nlohmann::json>(std::string tid, std::string prompt, bool submit,
                                                       webview::GateContext)>
      inject_targeted;
  std::function<boost::asio::awaitable<SidGate>(std::string sid, CensusContext)> bind_sid;
  std::function<boost::asio::awaitable<nlohmann::json>(SidBinding binding, std::string prompt, bool submit,
                                                       webview::GateContext)>
      inject_bound;
  // The conversation the chat web view shows when it is none of the wanted sids; nothing when it
  // shows one of them or cannot be read.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string webview_id,
                                                                   std::vector<std::string> wanted)>
      live_conversation_mismatch;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string prompt, PromptSnapshot snapshot, bool applicable)>
      evidence;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};
base::Slot<RunPromptSteps>& run_prompt_steps();

// The picker step for a new thread: the AI type of the run, or the final answer when the run ends
// there (the step has finished the job, e.g. "cancelled"). The default asks the AI picker unless
// the request names a type.
struct RunPromptPicker {
  std::function<boost::asio::awaitable<std::expected<std::string, nlohmann::json>>(const RunPromptRequest&)> pick;
};
base::Slot<RunPromptPicker>& run_prompt_picker();

// The new-thread roads by agent type: a road finishes the job or hands it to the lifecycle hooks.
// A type without a road in the build ends the job "failed". The one table is put together in
// entry/services.cpp, each type named once.
using NewThreadRoad = std::function<boost::asio::awaitable<nlohmann::json>(RunPromptRequest request, std::string type)>;
struct RunPromptNewThread {
  std::map<std::string, NewThreadRoad, std::less<>> roads;
};
base::Slot<RunPromptNewThread>& run_prompt_new_thread();
// The road for the type in the table installed now; the "not available in this build" answer when
// the table has none.
boost::asio::awaitable<nlohmann::json> open_new_thread(RunPromptRequest request, std::string type);

struct RunPromptTiming {
  std::chrono::milliseconds lock_limit{90'000};   // waiting for the delivery lock
  std::chrono::milliseconds bind_limit{40'000};
  std::chrono::milliseconds inject_limit{40'000};
  std::chrono::milliseconds resolve_first_gap{1500};
  std::chrono::milliseconds resolve_gap{2000};
  int resolve_rounds = 2;
  int resolve_rounds_fresh = 11;  // the sid of a new thread another call opened moments ago
  std::uint64_t fresh_job_ms = 120'000;
};
base::Slot<RunPromptTiming>& run_prompt_timing();

// The request read as the table says; the prompt is checked by the run.
RunPromptRequest read_run_prompt_request(const nlohmann::json& body, std::string job);

// The delivery by tab id and by session id (the run has checked and resolved the request).
boost::asio::awaitable<nlohmann::json> deliver_by_tid(const RunPromptRequest& request, std::string tid,
                                                      PromptSnapshot snapshot);
boost::asio::awaitable<nlohmann::json> deliver_by_sid(const RunPromptRequest& request, std::string sid);

// Whether another job (not `job`) opened a new thread for the sid less than the fresh window ago.
bool sid_of_fresh_new_job(const std::string& sid, const std::string& job);

// The run: never fails towards its caller; the job is finished (or handed to the hooks) before
// the answer is returned.
boost::asio::awaitable<nlohmann::json> ai_threads_run_prompt_impl(control::SharedApp app, nlohmann::json body,
                                                                 std::string job, CensusContext context = {});

}  // namespace td::ai
