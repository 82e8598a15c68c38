#pragma once

// The tab state of the standalone browser windows, shared by the desktop side (which owns the tab
// web views) and the control API (whose chrome-bar page polls it): per window label the tabs with
// their address, title and icon, the active tab and the next id; beside it one tooltip card per
// window and when its last icon capture started. Nothing is persisted. Each store has its own
// mutex, held for one lookup or change only; a snapshot is a copy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::windows {

struct TbwTab {
  std::uint32_t id = 0;
  std::string url;
  std::string title;
  std::string favicon;
};

struct TbwTabs {
  std::vector<TbwTab> tabs;
  std::uint32_t active = 0;
  std::uint32_t next_id = 0;
};

struct TbwTipCard {
  std::string favicon;
  std::string title;
  std::string url;
};

// {"favicon", "id", "title", "url"}.
nlohmann::json tab_json(const TbwTab& tab);

// Appends a tab (the window's first becomes active) and answers its id.
std::uint32_t tbw_tab_add(std::string_view label, std::string url);
// Removes the tab; answers how many are left. The active tab's removal makes the first remaining
// one active; removing the last removes the window's entry (ids start at 0 again).
std::size_t tbw_tab_remove(std::string_view label, std::uint32_t id);
void tbw_tab_activate(std::string_view label, std::uint32_t id);
std::optional<std::uint32_t> tbw_active_tab(std::string_view label);
std::size_t tbw_tab_count(std::string_view label);
// The active tab's address.
std::optional<std::string> tbw_get_url(std::string_view label);
// Another address empties the tab's title and icon.
void tbw_set_url(std::string_view label, std::uint32_t id, std::string url);
// Trimmed; a blank title changes nothing.
void tbw_set_title(std::string_view label, std::uint32_t id, std::string_view title);
// An empty icon changes nothing.
void tbw_set_favicon(std::string_view label, std::uint32_t id, std::string favicon);
std::optional<TbwTabs> tbw_tabs_snapshot(std::string_view label);

void tbw_set_tip(std::string_view label, TbwTipCard card);
std::optional<TbwTipCard> tbw_get_tip(std::string_view label);

// Whether an icon capture for the window may start now (none started within `interval`); when
// it may, the start is recorded at the clock's time.
bool tbw_favicon_capture_due(std::string_view label, const base::Clock& clock,
                             std::chrono::steady_clock::duration interval = std::chrono::milliseconds(1200));

// A window closed: its entries stay (the control API still answers its tabs), but only the most
// recent kClosedWindowsKept closed windows keep theirs; older ones are dropped from all three
// stores. A label that opens again counts as open until it closes again.
inline constexpr std::size_t kClosedWindowsKept = 256;
void tbw_window_closed(std::string_view label);
void tbw_window_opened(std::string_view label);

}  // namespace td::windows
