#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The background work after a new tab opened: bind the staged label to the right tab, move that tab
// home, close duplicates and refresh the census cache. Nobody awaits these tasks.

namespace td::ai {

struct SettleRequest {
  std::string kind;
  std::optional<std::string> staged_key;
  std::set<std::string> resources_before;
  bool before_read = false;
  std::int64_t home_group = -1;
  bool keep = true;
};

// The settle task after an extension command produced a tab.
void spawn_settle_new_tab(SettleRequest request);
// A census refresh a moment from now, so the next reader sees the new tab.
void refresh_census_soon();

}  // namespace td::ai
