#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"

// Finding the tab of a conversation's session id (sid) in one census snapshot. The tab does not
// always carry the id the requester knows: the agent may start a new session for the same
// conversation while the tab still shows the old one, so the ids that replaced one another are
// kept in a process-wide alias map. Nothing here evaluates a page or touches the workspace.

namespace td::ai {

// The row found for a sid: its position id, its display title and the other tabs that claim the
// same sid (empty when nobody contests it).
struct SidLookup {
  std::string tid;
  std::string title;
  std::vector<std::string> claimants;

  bool operator==(const SidLookup&) const = default;
};

// Newer sid -> the older sids it replaced, in the order they were recorded, without duplicates.
// At most kSidAliasKeys keys; kept in memory only.
using SidAliasMap = std::map<std::string, std::vector<std::string>>;
inline constexpr std::size_t kSidAliasKeys = 64;

// The first row whose `sid` equals the sid byte for byte, with the tabs contesting it. Logs one
// line for the row it finds; a row without a `tid` gives nothing.
std::optional<SidLookup> resolve_sid_in(const nlohmann::json& census, const std::string& sid);

// The same, falling back to the older sids the sid replaced in `aliases` (read under its lock), the
// most recently recorded first.
std::optional<SidLookup> resolve_sid_with_aliases(const nlohmann::json& census, const std::string& sid,
                                                  base::Guarded<SidAliasMap>& aliases);
// The same over the process-wide map.
std::optional<SidLookup> resolve_sid_with_aliases(const nlohmann::json& census, const std::string& sid);

// Records that `new_sid` replaced `old_sid`. Empty or equal sids change nothing.
void note_sid_replaced(const std::string& old_sid, const std::string& new_sid);

// The sid, then the older sids recorded under it, then the newer sids that replaced it: one step
// each way, no duplicates.
std::vector<std::string> sid_alias_family(const SidAliasMap& aliases, const std::string& sid);
// The family over `aliases`, taken under its lock.
std::vector<std::string> sid_alias_family(base::Guarded<SidAliasMap>& aliases, const std::string& sid);
// The family over the process-wide map, taken under its lock.
std::vector<std::string> sid_alias_family(const std::string& sid);

// A copy of the process-wide map.
SidAliasMap sid_aliases_snapshot();
// Where the process keeps its one map, which the functions above read and change.
base::Guarded<SidAliasMap>& process_sid_aliases();

// Every tab that shows the sid (exact comparison), in census order, for a resume that must know
// which open tabs already hold the conversation.
struct ResumeClaimant {
  std::string tid;
  std::string label;
  bool contested = false;  // the census recorded other claimants for the row

  bool operator==(const ResumeClaimant&) const = default;
};
std::vector<ResumeClaimant> resume_claimants(const nlohmann::json& census, const std::string& sid);

// The thread rows of a census in order: every group's `threads` array; anything else gives none.
std::vector<const nlohmann::json*> census_thread_rows(const nlohmann::json& census);

// A row member when it is a text; otherwise empty.
std::string row_text(const nlohmann::json& row, const char* member);

// The text items of a row's `sid_contested` array.
std::vector<std::string> row_contested(const nlohmann::json& row);

}  // namespace td::ai
