#pragma once

// The small selection rules a prompt delivery uses to pick threads, tabs and transcripts out of
// JSON lists it has already fetched (the census, the editor's tab rows, the agents' session
// rows), so that every step selects the same way. Pure: no waits, no locks, no failures. Texts
// compare byte for byte; the first match wins where one row is chosen.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::ai {

// The tids of all threads whose `sid` is a non-empty text and whose `tid` is a text.
std::set<std::string> session_tids(const std::optional<nlohmann::json>& census);
// The tids of all threads whose `type` equals kind exactly; none without a census.
std::optional<std::set<std::string>> kind_tids(const std::optional<nlohmann::json>& census, const std::string& kind);
// The `resource` of every row where it is a text.
std::set<std::string> kind_resources(const std::vector<nlohmann::json>& rows);
// The tab position of a tab row, "g<groupIndex>t<tabIndex>": an index that is missing or not a
// non-negative integer counts as 0, so a row without indices (or no object) is at g0t0.
std::string row_thread_id(const nlohmann::json& row);
// The first row at the tab position tid (row_thread_id).
std::optional<nlohmann::json> row_at_tid(const std::vector<nlohmann::json>& rows, const std::string& tid);

}  // namespace td::ai
