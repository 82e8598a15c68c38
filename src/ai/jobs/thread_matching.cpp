/*
 * Filters JSON rows by their text members in such a way that a missing member, or one of another
 * type, drops the row instead of throwing. The set builders share one checked reader for text
 * members, and the search for a tab compares ids made by the same function that names a row, so
 * the two cannot drift apart.
 */
#include "ai/jobs/thread_matching.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/ai/sid_lookup.h"
#include "base/json_read.h"

namespace td::ai {

using nlohmann::json;

namespace {

// The pointer leads into `object`, so it is valid only while that value lives unchanged.
const json* text_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

std::uint64_t tab_index(const json& row, const char* name) { return base::json_count_or(row, name, 0); }

}  // namespace

std::set<std::string> session_tids(const std::optional<json>& census) {
  std::set<std::string> tids;
  if (!census) return tids;
  for (const json* thread : census_thread_rows(*census)) {
    const json* sid = text_member(*thread, "sid");
    const json* tid = text_member(*thread, "tid");
    if (sid && tid && !sid->get_ref<const std::string&>().empty()) tids.insert(tid->get<std::string>());
  }
  return tids;
}

// An absent census stays distinct from an empty set: the first means nothing is known, the second
// that no thread of this kind was found.
std::optional<std::set<std::string>> kind_tids(const std::optional<json>& census, const std::string& kind) {
  if (!census) return std::nullopt;
  std::set<std::string> tids;
  for (const json* thread : census_thread_rows(*census)) {
    const json* type = text_member(*thread, "type");
    const json* tid = text_member(*thread, "tid");
    if (type && tid && type->get_ref<const std::string&>() == kind) tids.insert(tid->get<std::string>());
  }
  return tids;
}

std::set<std::string> kind_resources(const std::vector<json>& rows) {
  std::set<std::string> resources;
  for (const json& row : rows) {
    if (const json* resource = text_member(row, "resource")) resources.insert(resource->get<std::string>());
  }
  return resources;
}

// A row with groupIndex 1 and tabIndex 2 gives "g1t2".
std::string row_thread_id(const json& row) {
  return fmt::format("g{}t{}", tab_index(row, "groupIndex"), tab_index(row, "tabIndex"));
}

std::optional<json> row_at_tid(const std::vector<json>& rows, const std::string& tid) {
  for (const json& row : rows) {
    // A row that is no object would be named g0t0 and could be returned for that tid, hence the
    // check. An object without indices still matches there.
    if (row.is_object() && row_thread_id(row) == tid) return row;
  }
  return std::nullopt;
}

}  // namespace td::ai
