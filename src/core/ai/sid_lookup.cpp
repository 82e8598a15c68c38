#include "core/ai/sid_lookup.h"

#include <algorithm>
#include <mutex>

#include "core/ai/shared_stores.h"
#include "base/log.h"
#include "base/text.h"

namespace td::ai {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Proven rows are not contested by a look-alike: the census read the sid from the conversation
// itself, the tab's resource is the sid, or a resume opened this very tab for it.
bool sid_proven(const nlohmann::json& row, const std::string& sid) {
  if (!row_text(row, "sid_source").empty()) return true;
  const std::string res = row_text(row, "res");
  if (res == sid) return true;
  const auto pin = ai_threads_resumed_tab(res);
  return pin && pin->sid == sid;
}

// Another tab of the same kind showing the same title may hold the same conversation: the found
// row's trimmed label, then the look-alikes' labels as shown.
std::vector<std::string> look_alikes(const std::vector<const nlohmann::json*>& rows, const nlohmann::json& row) {
  const std::string label(base::trim_white_space(row_text(row, "label")));
  if (label.empty()) return {};
  const nlohmann::json* tid = row.contains("tid") && row["tid"].is_string() ? &row["tid"] : nullptr;
  const std::string type = row_text(row, "type");
  std::vector<std::string> claimants;
  for (const nlohmann::json* other : rows) {
    const bool other_tid = other->contains("tid") && (*other)["tid"].is_string();
    if (tid && other_tid && (*other)["tid"] == *tid) continue;
    if (row_text(*other, "type") != type) continue;
    const std::string shown = row_text(*other, "label");
    if (base::trim_white_space(shown) != label) continue;
    if (claimants.empty()) claimants.push_back(label);
    claimants.push_back(shown);
  }
  return claimants;
}

}  // namespace

base::Guarded<SidAliasMap>& process_sid_aliases() {
  // Process-wide: a sid replaced in one conversation is looked up by every later census, whoever runs it.
  static base::Guarded<SidAliasMap> store;
  return store;
}

std::vector<const nlohmann::json*> census_thread_rows(const nlohmann::json& census) {
  std::vector<const nlohmann::json*> rows;
  if (!census.is_object()) return rows;
  const auto groups = census.find("groups");
  if (groups == census.end() || !groups->is_array()) return rows;
  for (const nlohmann::json& group : *groups) {
    if (!group.is_object()) continue;
    const auto threads = group.find("threads");
    if (threads == group.end() || !threads->is_array()) continue;
    for (const nlohmann::json& row : *threads) {
      if (row.is_object()) rows.push_back(&row);
    }
  }
  return rows;
}

std::string row_text(const nlohmann::json& row, const char* member) {
  if (!row.is_object()) return {};
  const auto it = row.find(member);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> row_contested(const nlohmann::json& row) {
  std::vector<std::string> texts;
  const auto it = row.find("sid_contested");
  if (it == row.end() || !it->is_array()) return texts;
  for (const nlohmann::json& item : *it) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::optional<SidLookup> resolve_sid_in(const nlohmann::json& census, const std::string& sid) {
  const auto rows = census_thread_rows(census);
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const nlohmann::json* row) {
    const auto it = row->find("sid");
    return it != row->end() && it->is_string() && it->get_ref<const std::string&>() == sid;
  });
  if (found == rows.end()) return std::nullopt;
  const nlohmann::json& row = **found;

  SidLookup lookup;
  lookup.title = row_text(row, "ai_title");
  if (lookup.title.empty()) lookup.title = row_text(row, "label");
  lookup.claimants = row_contested(row);
  if (lookup.claimants.empty() && !sid_proven(row, sid)) lookup.claimants = look_alikes(rows, row);

  const bool has_tid = row.contains("tid") && row["tid"].is_string();
  const std::string standing = lookup.claimants.empty() ? std::string("uncontested")
                                                        : fmt::format("contested by {} tabs", lookup.claimants.size());
  base::log("[ai-threads] sid {} resolves to tab {} '{}' ({})", sid, has_tid ? row_text(row, "tid") : "?",
            row_text(row, "label"), standing);
  if (!has_tid) return std::nullopt;
  lookup.tid = row_text(row, "tid");
  return lookup;
}

std::optional<SidLookup> resolve_sid_with_aliases(const nlohmann::json& census, const std::string& sid) {
  return resolve_sid_with_aliases(census, sid, process_sid_aliases());
}

std::optional<SidLookup> resolve_sid_with_aliases(const nlohmann::json& census, const std::string& sid,
                                                  base::Guarded<SidAliasMap>& store) {
  if (auto direct = resolve_sid_in(census, sid)) return direct;
  std::vector<std::string> older;
  {
    const std::lock_guard lock(store.mutex);
    const auto it = store.value.find(sid);
    if (it == store.value.end()) return std::nullopt;
    older = it->second;
  }
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    if (auto found = resolve_sid_in(census, *it)) return found;
  }
  return std::nullopt;
}

void note_sid_replaced(const std::string& old_sid, const std::string& new_sid) {
  if (old_sid.empty() || new_sid.empty() || old_sid == new_sid) return;
  base::Guarded<SidAliasMap>& store = process_sid_aliases();
  const std::lock_guard lock(store.mutex);
  // The map records no recency: past the bound, the first key in its order makes room.
  if (store.value.size() >= kSidAliasKeys && !store.value.contains(new_sid)) store.value.erase(store.value.begin());
  std::vector<std::string>& older = store.value[new_sid];
  if (!contains(older, old_sid)) older.push_back(old_sid);
}

std::vector<std::string> sid_alias_family(const SidAliasMap& aliases, const std::string& sid) {
  std::vector<std::string> family{sid};
  if (const auto it = aliases.find(sid); it != aliases.end()) {
    for (const std::string& older : it->second) {
      if (!contains(family, older)) family.push_back(older);
    }
  }
  for (const auto& [newer, older] : aliases) {
    if (contains(older, sid) && !contains(family, newer)) family.push_back(newer);
  }
  return family;
}

std::vector<std::string> sid_alias_family(base::Guarded<SidAliasMap>& store, const std::string& sid) {
  const std::lock_guard lock(store.mutex);
  return sid_alias_family(store.value, sid);
}

std::vector<std::string> sid_alias_family(const std::string& sid) { return sid_alias_family(process_sid_aliases(), sid); }

SidAliasMap sid_aliases_snapshot() {
  base::Guarded<SidAliasMap>& store = process_sid_aliases();
  const std::lock_guard lock(store.mutex);
  return store.value;
}

std::vector<ResumeClaimant> resume_claimants(const nlohmann::json& census, const std::string& sid) {
  std::vector<ResumeClaimant> claimants;
  for (const nlohmann::json* row : census_thread_rows(census)) {
    const auto it = row->find("sid");
    if (it == row->end() || !it->is_string() || it->get_ref<const std::string&>() != sid) continue;
    const auto contested = row->find("sid_contested");
    claimants.push_back({row_text(*row, "tid"), row_text(*row, "label"),
                         contested != row->end() && contested->is_array() && !contested->empty()});
  }
  return claimants;
}

}  // namespace td::ai
