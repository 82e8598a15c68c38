#pragma once

// Finding tabs by what callers call them: by pane and position or exact display name, and by a
// name someone typed. A typed name must match a tab whole (letter case aside); when it matches
// none or several, the refusal lists what exists and the near misses, so the caller can correct
// itself instead of acting on a guess.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::layout {

using nlohmann::json;

struct TabRef {
  std::string pane_id;  // empty when the pane has no text id
  std::string tab_id;   // empty when the tab has no text id
};

// A refusal of a name lookup: the HTTP status (404 no such tab, 409 ambiguous) and its JSON body.
struct LookupRefusal {
  unsigned status = 404;
  json body;
};

// The first tab, in walk order, of a pane that is searched (any pane when pane_id is empty) that
// is the tab at `index` (when given) or whose display name is `name` exactly (when not empty).
std::optional<TabRef> resolve_tab(const json& node, std::string_view pane_id, std::string_view name, bool index_given,
                                  std::size_t index);

// The one tab the typed name names: a TabMatch {"panelId", "tabId", "tabIndex", "name",
// "panelType", "panelState", "tab"}.
std::expected<json, LookupRefusal> resolve_tab_name(const json& doc, std::string_view typed);

// Every tab whose display name, name or id contains the name (case aside; not trimmed), as TabMatch
// records in walk order.
void find_tabs_recursive(const json& node, std::string_view name, std::vector<json>& out);
// The records whose name, tabId or tab's own name, trimmed and case aside, is the normalised name.
std::vector<json> exact_tab_matches(const std::vector<json>& candidates, std::string_view normalized);

// The flat tab listing: each tab with panelId, tabIndex, isActive, name (its display name) and
// tabId set.
void collect_tabs(const json& node, std::vector<json>& out);

}  // namespace td::layout
