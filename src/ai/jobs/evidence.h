#pragma once

// What the run-prompt roads share once a prompt is typed, and the small tests the new-thread roads
// pick tabs with: the evidence poll that turns the transcript scan into an answer's
// `delivered_to`, and the empty-panel tests over the extension's tab list (the census and tab-row
// selections are thread_matching.h's).

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/inject/prompt_snapshot.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/thread_matching.h"

namespace td::ai {

// `delivered_to`: null when not applicable (nothing scanned), else one {jsonl, title} per
// transcript the first scan that found the prompt reported, in its order (hits_with_titles over
// the conversations on disk); an empty list after every try found nothing. Never fails. The poll
// scans the workspace's transcripts (prompt_snapshot.h) through `delivery`'s scripts, its tries and
// gaps `delivery`'s, and lists the conversations on disk only once a scan found the prompt.
boost::asio::awaitable<nlohmann::json> delivery_evidence_poll(Delivery& delivery, std::string prompt, PromptSnapshot snapshot,
                                                              bool applicable);

// Whether any element of `delivered_to` has a non-empty text `title` (an older, titled
// conversation took the prompt).
bool delivered_to_titled(const nlohmann::json& delivered_to);

// The extension's tab rows of one kind ("/tabs", 4 s), copies in list order; nothing when the
// extension did not answer JSON.
boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>> extension_tabs_of_kind(ExtensionClient extension,
                                                                                          std::string kind);

// The first active, session-less "/panel/new" row not used before, not carrying a session in the
// census and not among the tabs running deliveries have claimed (`claims`).
std::optional<nlohmann::json> free_empty_panel(const std::vector<nlohmann::json>& rows, GuardedSet& used_panels,
                                               const std::set<std::string>& threads_with_session, GuardedSet& claims);
// The first active, session-less "/panel/new" row, with none of those tests.
std::optional<nlohmann::json> active_empty_panel(const std::vector<nlohmann::json>& rows);

}  // namespace td::ai
