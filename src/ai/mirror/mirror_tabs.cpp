/*
 * Reads tab lists from the editor in three ways: picking the stored tabs of one kind, regrouping a
 * list by editor group, and reducing a list to text entries whose changes are logged. The kind
 * queries go through one helper over the shared stores, which yields nothing while no census is
 * stored; the other functions take the list as an argument. Tab fields are type-checked, so an odd
 * tab gets defaults or is skipped. Only the change log keeps state between calls, under its own
 * mutex.
 */
#include "ai/mirror/mirror_tabs.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::size_t kSnapshotLabelChars = 80;


// Floats, negatives and strings count as absent, so 2 is accepted but 2.0 and "2" are not. The
// signed branch is for values built in C++ from an int, which nlohmann stores as signed even when
// they are not negative.
std::optional<std::uint64_t> whole_number(const json& tab, const char* key) {
  if (!tab.is_object()) return std::nullopt;
  const auto it = tab.find(key);
  if (it == tab.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The member when it exists ("type" before "kind", "label" before "title"), whatever its type.
const json* first_member(const json& tab, const char* preferred, const char* fallback) {
  if (!tab.is_object()) return nullptr;
  // Presence alone decides: a preferred member that is null or a number still hides a usable
  // fallback.
  if (auto it = tab.find(preferred); it != tab.end()) return &*it;
  if (auto it = tab.find(fallback); it != tab.end()) return &*it;
  return nullptr;
}

template <class Range>
std::string joined(const Range& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += " | ";
    out += entry;
  }
  return out;
}

// Runs `fn` on the stored tabs and wraps its result, so "no census yet" stays distinct from an
// empty result. The list is reached through a local, so `fn` has to return copies, not pointers
// into it.
template <class Fn>
auto with_stored_tabs(SharedStores& stores, Fn fn) -> std::optional<decltype(fn(json()))> {
  const auto stored = ai_tabs_mirror(stores);
  if (!stored) return std::nullopt;
  return fn(stored->tabs);
}

}  // namespace

std::optional<std::vector<json>> ai_tabs_mirror_kind_tabs(std::string_view kind) {
  return ai_tabs_mirror_kind_tabs(process_shared_stores(), kind);
}

std::optional<std::vector<json>> ai_tabs_mirror_kind_tabs(SharedStores& stores, std::string_view kind) {
  return with_stored_tabs(stores, [&](const json& tabs) {
    std::vector<json> out;
    if (!tabs.is_array()) return out;
    for (const json& tab : tabs) {
      if (!tab.is_object()) continue;
      const auto it = tab.find("kind");
      if (it != tab.end() && it->is_string() && it->get_ref<const std::string&>() == kind) out.push_back(tab);
    }
    return out;
  });
}

std::optional<std::size_t> ai_tabs_mirror_claude_count() { return ai_tabs_mirror_claude_count(process_shared_stores()); }

std::optional<std::size_t> ai_tabs_mirror_claude_count(SharedStores& stores) {
  const auto claude = ai_tabs_mirror_kind_tabs(stores, "claude");
  if (!claude) return std::nullopt;
  // Zero means a census is stored but holds no such tab, unlike the empty optional above.
  return claude->size();
}

json ai_tabs_mirror_to_snapshot(const json& tabs) {
  struct Group {
    bool focused = false;
    json rows = json::array();
  };
  std::map<std::uint64_t, Group> groups;
  if (tabs.is_array()) {
    for (const json& tab : tabs) {
      // A tab without a usable groupIndex joins group 0, together with the tabs that really carry
      // 0.
      const std::uint64_t index = whole_number(tab, "groupIndex").value_or(0);
      auto [it, fresh] = groups.try_emplace(index);
      Group& group = it->second;
      // Only ever switched on, so one tab marked isActiveGroup is enough, wherever it stands in
      // the list.
      if (base::json_true(tab, "isActiveGroup")) group.focused = true;
      std::string label;
      if (tab.is_object()) {
        if (auto l = tab.find("label"); l != tab.end() && l->is_string()) {
          label = std::string(base::utf8_prefix(l->get_ref<const std::string&>(), kSnapshotLabelChars));
        }
      }
      json kind = nullptr;
      if (tab.is_object()) {
        if (auto k = tab.find("kind"); k != tab.end()) kind = *k;
      }
      // Without a tabIndex the row takes the number of rows already in its group: the third tab of
      // a group gets 2.
      group.rows.push_back({{"i", whole_number(tab, "tabIndex").value_or(group.rows.size())},
                            {"label", std::move(label)},
                            {"active", base::json_true(tab, "active")},
                            {"kind", std::move(kind)}});
      (void)fresh;
    }
  }
  json out = json::array();
  for (auto& [index, group] : groups) {
    out.push_back({{"group", index}, {"focused", group.focused}, {"tabs", std::move(group.rows)}});
  }
  return out;
}

std::vector<std::string> tab_change_entries(const json& tabs) {
  std::set<std::string> entries;
  if (tabs.is_array()) {
    for (const json& tab : tabs) {
      const json* kind_value = first_member(tab, "type", "kind");
      const std::string kind = kind_value && kind_value->is_string() ? kind_value->get<std::string>() : "";
      // An empty kind also stands for a missing or non-string one, so such tabs never reach the
      // change log.
      if (kind.empty() || kind == "other" || kind == "file" || kind == "text") continue;
      const json* label_value = first_member(tab, "label", "title");
      const std::string label = label_value && label_value->is_string() ? label_value->get<std::string>() : "?";
      // The set sorts and merges: two tabs both reading "claude: Fix tests" give one entry, so
      // closing one of them changes nothing in the log.
      entries.insert(fmt::format("{}: {}", kind, label));
    }
  }
  return {entries.begin(), entries.end()};
}

void TabChangeLog::log(const base::Clock& clock, ThreadCacheStores& ring, const json& tabs, std::string_view reason) {
  const auto list = tab_change_entries(tabs);
  std::set<std::string> now(list.begin(), list.end());
  // Held through the comparison and the update of `last_`, so concurrent calls each compare with
  // the census logged just before.
  std::lock_guard lock(mutex_);
  // The first census only sets the baseline and queues no event. An empty list counts as a
  // baseline too, so tabs in the next census are then reported as opened.
  if (!last_) {
    base::log("[tabs] {} AI tab(s) open ({}): {}", now.size(), reason, joined(now));
  } else {
    std::vector<std::string> closed;
    std::vector<std::string> opened;
    // Entries are compared as whole texts, so a tab whose label changes from A to B is logged as A
    // closed and B opened, with an event for B.
    for (const auto& entry : *last_) {
      if (!now.contains(entry)) closed.push_back(entry);
    }
    for (const auto& entry : now) {
      if (!last_->contains(entry)) opened.push_back(entry);
    }
    if (!closed.empty()) base::log("[tabs] closed ({}): {}", reason, joined(closed));
    if (!opened.empty()) {
      base::log("[tabs] opened ({}): {}", reason, joined(opened));
      const std::uint64_t at = clock.unix_ms();
      for (const auto& entry : opened) {
        ai_threads_dom_events_push(
            ring, {{"event", "tab_opened"}, {"label", entry}, {"received_ms", at}, {"via", "velk-vscode tab mirror"}});
      }
    }
  }
  last_ = std::move(now);
}

}  // namespace td::ai
