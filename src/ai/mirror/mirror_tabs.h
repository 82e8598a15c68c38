#pragma once

// The tab mirror's readers and the per-census work on a tab list: the queries over the stored
// census (core/ai/shared_stores.h holds it), the compact snapshot the DOM-event intake takes, and the
// tab change log with its `tab_opened` events.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::ai {

struct SharedStores;
struct ThreadCacheStores;

// Copies of the stored tabs whose "kind" is exactly `kind`, in stored order; nothing before the
// first census, an empty list when the stored tabs are not an array.
std::optional<std::vector<nlohmann::json>> ai_tabs_mirror_kind_tabs(std::string_view kind);
// The same among the tabs stored in `stores`.
std::optional<std::vector<nlohmann::json>> ai_tabs_mirror_kind_tabs(SharedStores& stores, std::string_view kind);
// The stored tabs of kind "claude"; nothing before the first census.
std::optional<std::size_t> ai_tabs_mirror_claude_count();
std::optional<std::size_t> ai_tabs_mirror_claude_count(SharedStores& stores);

// The tabs by editor group, ascending: [{"group", "focused", "tabs": [{"i", "label", "active",
// "kind"}]}]. A value that is not an array has no tabs.
nlohmann::json ai_tabs_mirror_to_snapshot(const nlohmann::json& tabs);

// The change-log entries of a tab list ("claude: Fix tests"), ordered, equal ones collapsed; tabs
// of no kind, "other", "file" or "text" have none.
std::vector<std::string> tab_change_entries(const nlohmann::json& tabs);

// The tab change log of one census feed (the tab stream's): it remembers the previous census's
// entries.
class TabChangeLog {
 public:
  TabChangeLog() = default;
  TabChangeLog(const TabChangeLog&) = delete;
  TabChangeLog& operator=(const TabChangeLog&) = delete;

  // Logs which AI tabs opened and closed since the previous census (every one at the first) and
  // queues a `tab_opened` DOM event in the ring of `ring` for each newly seen one, stamped on `clock`.
  void log(const base::Clock& clock, ThreadCacheStores& ring, const nlohmann::json& tabs, std::string_view reason);

 private:
  std::mutex mutex_;
  std::optional<std::set<std::string>> last_;
};

}  // namespace td::ai
