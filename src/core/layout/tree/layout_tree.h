#pragma once

// The editor area's layout document and the walks every operation on it uses. The document is
// kept as generic JSON, as the editor page publishes it: {"root": node, "focusedPanelId": pane id,
// ...}, where a node is a split {"type": "split", "id", "direction", "ratio", "first", "second"}
// (or the older form with a two-entry "children" list) or a pane {"type": "leaf", "id", "tabs",
// "activeTabIndex"}. Members are read by name; one that is missing or of another JSON type counts
// as absent, and members the code does not know pass through unchanged.
//
// Plain functions: no state, no locks, no log lines. Callers hold the live document's lock
// across a lookup and the change that follows it, so a path found is used on the same tree.
// Walks recurse: the documents they get are at most kMaxLayoutDepth levels deep when parsed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::layout {

using nlohmann::json;

// The VS Code tab is the tab whose panelType ends with this id; the system writes it with "velk/".
inline constexpr std::string_view kVscodePanelTypeId = "a1b2c3d4-eeee-4000-a000-00000000000e";
inline constexpr std::string_view kVscodePanelType = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";

// Steps from a node down to a descendant: "first", "second", or a legacy child's position ("0").
using LayoutPath = std::vector<std::string>;

struct PaneSummary {
  std::string id;
  bool holds_vscode = false;
  std::size_t tab_count = 0;  // 0 when the pane has no tabs list
};

struct TabLocation {
  std::string pane_id;  // empty when the pane has no text id
  std::size_t index = 0;
};

// Layout API bodies and saved layouts nest at most this deep (arrays and objects): every walk here
// recurses, and a deeper document would run a thread out of stack.
inline constexpr std::size_t kMaxLayoutDepth = 128;

// The text parsed as JSON; a discarded value when it is not JSON or nests deeper than
// kMaxLayoutDepth.
json parse_layout_json(std::string_view text);

// ---- reading members ----
bool is_split(const json& node);
bool is_leaf(const json& node);
// The member when the value is an object that has it; else null.
const json* member_of(const json& value, std::string_view name);
// The member's text, or empty.
std::string text_of(const json& value, std::string_view name);
// The member's text; none when it is missing or no text.
std::optional<std::string> text_member(const json& value, std::string_view name);
// Whether the value is a pane whose id is that text.
bool is_leaf_with_id(const json& node, std::string_view pane_id);
// A pane's activeTabIndex when it is an unsigned integer, else 0.
std::size_t active_tab_index(const json& leaf);
// The tab's panelState.displayName when that is a text.
std::optional<std::string> display_name(const json& tab);
// A fresh random version-4 UUID in lower-case hyphenated form.
std::string new_layout_id();

// ---- normalisation: the legacy {"children": [a, b]} split becomes {"first": a, "second": b} ----
void normalize_layout(json& node);
void normalize_workspace(json& doc);

// ---- lookups (walk order: depth first, "first" before "second") ----
const json* find_leaf_immut(const json& doc, std::string_view pane_id);
std::optional<LayoutPath> find_leaf_path(const json& node, std::string_view pane_id);
std::optional<LayoutPath> find_split_path(const json& node, std::string_view split_id);
// The node a path computed on the same tree leads to; null when a step leads nowhere.
json* resolve_path(json& node, const LayoutPath& path);
json* find_leaf(json& root, std::string_view pane_id);
std::optional<std::string> first_leaf_id(const json& node);
std::size_t count_leaves(const json& node);
std::optional<TabLocation> locate_tab_by_id(const json& doc, std::string_view tab_id);
std::vector<std::string> all_tab_names(const json& doc);
bool tab_is_vscode(const json& tab);
std::optional<std::string> leaf_vscode_tab(const json& doc, std::string_view pane_id);
void leaves_with_vscode(const json& node, std::vector<PaneSummary>& out);
std::optional<std::string> vscode_pane_holding_tab(const json& doc, std::string_view tab_id);

}  // namespace td::layout
