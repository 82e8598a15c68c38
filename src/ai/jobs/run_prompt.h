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
#include "ai/inject/delivery.h"
#include "ai/inject/prompt_snapshot.h"
#include "core/ai/sid_gates.h"
#include "core/ai/sid_lookup.h"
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

}  // namespace td::ai
