#include "core/layout/tree/tab_lookup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/tree_walk.h"

namespace td::layout {
namespace {

using detail::Descend;
using detail::Legacy;
using detail::visit_leaves;

// Names compare without regard to letter case.
std::string folded(std::string_view text) { return base::to_lower(text); }

std::string normalized_name(std::string_view text) { return folded(base::trim_white_space(text)); }

json tab_match(const json& leaf, const json& tab, std::size_t index) {
  const json* type = member_of(tab, "panelType");
  const json* state = member_of(tab, "panelState");
  return {{"panelId", text_of(leaf, "id")},
          {"tabId", text_of(tab, "id")},
          {"tabIndex", index},
          {"name", display_name(tab).value_or("")},
          {"panelType", type ? *type : json(nullptr)},
          {"panelState", state ? *state : json(nullptr)},
          {"tab", tab}};
}

const json& tabs_or_empty(const json& leaf) {
  static const json empty = json::array();
  const json* tabs = member_of(leaf, "tabs");
  return tabs && tabs->is_array() ? *tabs : empty;
}

}  // namespace

std::optional<TabRef> resolve_tab(const json& node, std::string_view pane_id, std::string_view name, bool index_given,
                                  std::size_t index) {
  std::optional<TabRef> found;
  auto visit = [&](const json& leaf) {
    const std::string leaf_id = text_of(leaf, "id");
    if (!pane_id.empty() && !is_leaf_with_id(leaf, pane_id)) return false;
    const json& tabs = tabs_or_empty(leaf);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      const bool by_index = index_given && i == index;
      const bool by_name = !name.empty() && display_name(tabs[i]) == name;
      if (by_index || by_name) {
        found = TabRef{leaf_id, text_of(tabs[i], "id")};
        return true;
      }
    }
    return false;
  };
  visit_leaves(node, {Descend::non_leaves, Legacy::before}, visit);
  return found;
}

void find_tabs_recursive(const json& node, std::string_view name, std::vector<json>& out) {
  const std::string query = folded(name);
  auto visit = [&](const json& leaf) {
    const json& tabs = tabs_or_empty(leaf);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      const json& tab = tabs[i];
      const bool candidate = folded(display_name(tab).value_or("")).find(query) != std::string::npos ||
                             folded(text_of(tab, "name")).find(query) != std::string::npos ||
                             folded(text_of(tab, "id")).find(query) != std::string::npos;
      if (candidate) out.push_back(tab_match(leaf, tab, i));
    }
    return false;
  };
  visit_leaves(node, {Descend::splits, Legacy::after}, visit);
}

std::vector<json> exact_tab_matches(const std::vector<json>& candidates, std::string_view normalized) {
  std::vector<json> out;
  for (const json& record : candidates) {
    const json empty = json::object();
    const json* tab = member_of(record, "tab");
    const bool exact = normalized_name(text_of(record, "name")) == normalized ||
                       normalized_name(text_of(record, "tabId")) == normalized ||
                       normalized_name(text_of(tab ? *tab : empty, "name")) == normalized;
    if (exact) out.push_back(record);
  }
  return out;
}

std::expected<json, LookupRefusal> resolve_tab_name(const json& doc, std::string_view typed) {
  std::vector<json> candidates;
  if (const json* root = member_of(doc, "root")) find_tabs_recursive(*root, typed, candidates);
  std::vector<json> exact = exact_tab_matches(candidates, normalized_name(typed));
  if (exact.size() == 1) return std::move(exact.front());
  if (exact.empty()) {
    std::vector<std::string> close;
    for (const json& record : candidates) close.push_back(text_of(record, "name"));
    const std::string hint =
        close.empty() ? std::string("Use GET /current/tabs to list all tabs with their names.")
                      : fmt::format("Names must match whole (case does not matter). Tabs whose name contains it: {}",
                                    fmt::join(close, ", "));
    return std::unexpected(LookupRefusal{404,
                                         {{"error", fmt::format("No tab found with name \"{}\"", typed)},
                                          {"availableTabs", all_tab_names(doc)},
                                          {"closeMatches", std::move(close)},
                                          {"hint", hint}}});
  }
  return std::unexpected(
      LookupRefusal{409,
                    {{"error", fmt::format("Ambiguous tab name \"{}\" -- {} tabs match", typed, exact.size())},
                     {"matches", std::move(exact)},
                     {"hint", "Rename tabs to be unique, or use tabId/panelId for disambiguation."}}});
}

void collect_tabs(const json& node, std::vector<json>& out) {
  auto visit = [&](const json& leaf) {
    const json& tabs = tabs_or_empty(leaf);
    const std::size_t active = active_tab_index(leaf);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      json entry = tabs[i];
      if (entry.is_object()) {
        entry["panelId"] = text_of(leaf, "id");
        entry["tabIndex"] = i;
        entry["isActive"] = i == active;
        if (auto name = display_name(tabs[i])) entry["name"] = std::move(*name);
        entry["tabId"] = text_of(tabs[i], "id");
      }
      out.push_back(std::move(entry));
    }
    return false;
  };
  visit_leaves(node, {Descend::non_leaves, Legacy::never}, visit);
}

}  // namespace td::layout
