#pragma once

// Putting tabs into panes, taking them out, moving them and bringing one to the front. Each
// changes the layout document in place and answers whether it did; none writes focusedPanelId.
//
// Where a tab lands when no pane that exists is named: a tab other than VS Code goes to a pane
// other than VS Code's (the focused one, else "desktop-pane-right", else the one with the most
// tabs), and when VS Code's pane is the only pane it is split and the tab opens on its right.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::layout {

using nlohmann::json;

// The pane named "desktop-pane-right" is where the desktop side puts its own tabs.
inline constexpr std::string_view kDesktopRightPane = "desktop-pane-right";

bool add_tab(json& doc, std::string_view pane_id, json tab);
// Appends the tab to the pane's tabs and brings it to the front.
bool push_tab_to_leaf(json& doc, std::string_view pane_id, json tab);
// The front index keeps its number, held within the tabs that remain (0 for an empty pane); an
// emptied pane stays in the tree.
bool remove_tab(json& doc, std::string_view pane_id, std::string_view tab_id);
// To the end of the target's strip, in front; within one pane that moves it to the end.
bool move_tab(json& doc, std::string_view source_pane, std::string_view target_pane, std::string_view tab_id);
bool activate_tab(json& doc, std::string_view pane_id, std::size_t index);

}  // namespace td::layout
