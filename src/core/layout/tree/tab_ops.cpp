#include "core/layout/tree/tab_ops.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/pane_ops.h"

namespace td::layout {
namespace {

// The pane for writing, or null.
json* pane_for_write(json& doc, std::string_view pane_id) {
  if (!doc.is_object()) return nullptr;
  auto root = doc.find("root");
  return root == doc.end() ? nullptr : find_leaf(*root, pane_id);
}

json* tabs_of(json& leaf) {
  auto tabs = leaf.find("tabs");
  return tabs != leaf.end() && tabs->is_array() ? &*tabs : nullptr;
}

// The index of the first tab whose id is that text.
std::optional<std::size_t> tab_index(const json& tabs, std::string_view tab_id) {
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const json* id = member_of(tabs[i], "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == tab_id) return i;
  }
  return std::nullopt;
}

// Takes the tab out of the strip; the front index keeps its number within what remains.
json take_tab(json& leaf, json& tabs, std::size_t index) {
  const std::size_t active = active_tab_index(leaf);
  json tab = std::move(tabs[index]);
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(index));
  leaf["activeTabIndex"] = tabs.empty() ? 0 : std::min(active, tabs.size() - 1);
  return tab;
}

// The pane a tab other than VS Code goes to when VS Code's pane is not to be covered: the focused
// candidate, else "desktop-pane-right", else the one with the most tabs (the last of equals).
std::optional<std::string> pick_candidate(const std::vector<PaneSummary>& panes, const std::string& focused) {
  std::vector<const PaneSummary*> candidates;
  for (const PaneSummary& pane : panes) {
    if (!pane.holds_vscode) candidates.push_back(&pane);
  }
  if (candidates.empty()) return std::nullopt;
  if (!focused.empty()) {
    for (const PaneSummary* pane : candidates) {
      if (pane->id == focused) return pane->id;
    }
  }
  for (const PaneSummary* pane : candidates) {
    if (pane->id == kDesktopRightPane) return pane->id;
  }
  const PaneSummary* most = candidates.front();
  for (const PaneSummary* pane : candidates) {
    if (pane->tab_count >= most->tab_count) most = pane;
  }
  return most->id;
}

}  // namespace

bool push_tab_to_leaf(json& doc, std::string_view pane_id, json tab) {
  json* leaf = pane_for_write(doc, pane_id);
  json* tabs = leaf ? tabs_of(*leaf) : nullptr;
  if (!tabs) return false;
  (*leaf)["activeTabIndex"] = tabs->size();
  tabs->push_back(std::move(tab));
  return true;
}

bool add_tab(json& doc, std::string_view pane_id, json tab) {
  const json* root = member_of(doc, "root");
  std::vector<PaneSummary> panes;
  if (root) leaves_with_vscode(*root, panes);
  const bool is_vscode = tab_is_vscode(tab);
  const std::string focused = text_of(doc, "focusedPanelId");

  bool honour_named = false;
  if (!pane_id.empty()) {
    const bool present = std::any_of(panes.begin(), panes.end(), [&](const PaneSummary& p) { return p.id == pane_id; });
    honour_named = present || is_vscode;
  }
  const bool skip_rule = honour_named || (pane_id.empty() && is_vscode);

  if (!skip_rule) {
    const auto vscode = std::find_if(panes.begin(), panes.end(), [](const PaneSummary& p) { return p.holds_vscode; });
    if (vscode != panes.end()) {
      if (auto target = pick_candidate(panes, focused)) return push_tab_to_leaf(doc, *target, std::move(tab));
      const std::string vscode_pane = vscode->id;
      json pane = {{"type", "leaf"}, {"id", new_layout_id()}, {"activeTabIndex", 0}, {"tabs", json::array()}};
      pane["tabs"].push_back(std::move(tab));
      const bool split = split_pane(doc, vscode_pane, "horizontal", pane, 0.5, false);
      base::log("[workspace] add_tab: VS Code's pane '{}' is the only pane; split it and opened the tab on the right "
                "({})",
                vscode_pane, split ? "ok" : "FAILED");
      return split;
    }
  }
  // Then the named pane, the focused pane and the first pane, in that order.
  if (!pane_id.empty() && push_tab_to_leaf(doc, pane_id, tab)) return true;
  if (!focused.empty() && push_tab_to_leaf(doc, focused, tab)) return true;
  const std::optional<std::string> first = root ? first_leaf_id(*root) : std::nullopt;
  if (!first) return false;
  const bool landed = push_tab_to_leaf(doc, *first, std::move(tab));
  if (landed) {
    base::log("[workspace] add_tab: requested panel '{}' not in current layout; landed tab on first leaf '{}' (layout "
              "likely re-created after a restart)",
              pane_id, *first);
  }
  return landed;
}

bool remove_tab(json& doc, std::string_view pane_id, std::string_view tab_id) {
  json* leaf = pane_for_write(doc, pane_id);
  json* tabs = leaf ? tabs_of(*leaf) : nullptr;
  if (!tabs) return false;
  const auto index = tab_index(*tabs, tab_id);
  if (!index) return false;
  take_tab(*leaf, *tabs, *index);
  return true;
}

bool move_tab(json& doc, std::string_view source_pane, std::string_view target_pane, std::string_view tab_id) {
  json* source = pane_for_write(doc, source_pane);
  json* source_tabs = source ? tabs_of(*source) : nullptr;
  if (!source_tabs || source_tabs->empty()) return false;
  const auto index = tab_index(*source_tabs, tab_id);
  if (!index) return false;
  json* target = pane_for_write(doc, target_pane);
  if (!target || !tabs_of(*target)) return false;
  json tab = take_tab(*source, *source_tabs, *index);
  json& target_tabs = *tabs_of(*target);
  (*target)["activeTabIndex"] = target_tabs.size();
  target_tabs.push_back(std::move(tab));
  return true;
}

bool activate_tab(json& doc, std::string_view pane_id, std::size_t index) {
  json* leaf = pane_for_write(doc, pane_id);
  json* tabs = leaf ? tabs_of(*leaf) : nullptr;
  if (!tabs || index >= tabs->size()) return false;
  (*leaf)["activeTabIndex"] = index;
  return true;
}

}  // namespace td::layout
