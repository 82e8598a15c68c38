#pragma once

// The small tests the new-thread roads pick tabs with: the extension's tab rows of one kind, and
// the empty-panel tests over them (the census and tab-row selections are thread_matching.h's).

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/thread_matching.h"

namespace td::ai {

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
