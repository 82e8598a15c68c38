#pragma once

// What the run-prompt roads share once a prompt is typed, and the small tests the new-thread roads
// pick tabs with: the evidence poll that turns the transcript scan into an answer's
// `delivered_to`, and the tab-row predicates over the extension's tab list and the census.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/prompt_snapshot.h"
#include "ai/job_state/sid_delivery.h"
#include "base/slot.h"

namespace td::ai {

// The poll scans the workspace's transcripts (prompt_snapshot.h) and lists the conversations on
// disk only once a scan found the prompt.
struct EvidenceTiming {
  int tries = 4;
  std::chrono::milliseconds gap{1500};  // before each scan
};
base::Slot<EvidenceTiming>& evidence_timing();

// `delivered_to`: null when not applicable (nothing scanned), else one {jsonl, title} per
// transcript the first scan that found the prompt reported, in its order (title null without a
// matching session row); an empty list after every try found nothing. Never fails.
boost::asio::awaitable<nlohmann::json> delivery_evidence_poll(std::string prompt, PromptSnapshot snapshot,
                                                              bool applicable);

// The list from the gained paths and the session rows (the first row with the same `jsonl`).
nlohmann::json delivered_to_list(const std::vector<std::string>& gained, const nlohmann::json& sessions);

// Whether any element of `delivered_to` has a non-empty text `title` (an older, titled
// conversation took the prompt).
bool delivered_to_titled(const nlohmann::json& delivered_to);

// The extension's tab rows of one kind ("/tabs", 4 s), copies in list order; nothing when the
// extension did not answer JSON.
boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>> extension_tabs_of_kind(std::string kind);

// "g<groupIndex>t<tabIndex>"; an index that is missing or not a non-negative integer counts as 0.
std::string row_thread_id(const nlohmann::json& row);

// The census rows' `tid` texts: rows whose `sid` is non-empty text; rows whose `type` is the kind.
std::set<std::string> census_threads_with_session(const std::optional<nlohmann::json>& census);
std::set<std::string> census_threads_of_kind(const std::optional<nlohmann::json>& census, const std::string& kind);

// The first active, session-less "/panel/new" row not used before, not carrying a session in the
// census and not claimed by a running delivery.
std::optional<nlohmann::json> free_empty_panel(const std::vector<nlohmann::json>& rows, GuardedSet& used_panels,
                                               const std::set<std::string>& threads_with_session);
// The first active, session-less "/panel/new" row, with none of those tests.
std::optional<nlohmann::json> active_empty_panel(const std::vector<nlohmann::json>& rows);

}  // namespace td::ai
