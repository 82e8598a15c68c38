#pragma once

// The changes to whole panes: split one in two, close one, exchange the contents of two, set a
// split's ratio. Each changes the layout document in place and answers whether it changed
// anything; none touches focusedPanelId, the revision or the saved file (the route that calls it
// does that bookkeeping under the live document's write lock).

#include <string_view>

#include <nlohmann/json.hpp>

namespace td::layout {

using nlohmann::json;

// Replaces the pane by a new split holding the new pane and the old one (the new one first when
// `before`); the split gets a fresh id. A ratio that is not finite is stored as null. The new pane
// is taken only when the split is made.
bool split_pane(json& doc, std::string_view pane_id, std::string_view direction, json& new_pane, double ratio,
                bool before);
bool split_pane_recursive(json& node, std::string_view pane_id, std::string_view direction, json& new_pane,
                          double ratio, bool before);

// Removes the pane: its parent split is replaced by the sibling. The pane that is the whole tree
// is not removed but emptied (no tabs, activeTabIndex 0).
bool close_panel(json& doc, std::string_view pane_id);
bool close_panel_recursive(json& node, std::string_view pane_id);

// Exchanges the two panes' tabs and activeTabIndex; ids and places stay.
bool swap_panes(json& doc, std::string_view pane_a, std::string_view pane_b);

// Sets the split's ratio as given (no bounds; not finite: null).
bool resize_split(json& doc, std::string_view split_id, double ratio);

}  // namespace td::layout
