#include "core/layout/tree/layout_tree.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/layout/tree/tree_walk.h"

namespace td::layout {

using detail::Descend;
using detail::Legacy;
using detail::visit_leaves;

namespace {

// How deep the arrays and objects of a JSON text nest, counted before parsing; brackets inside
// strings do not count.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

json parse_layout_json(std::string_view text) {
  if (nesting_depth(text) > kMaxLayoutDepth) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

bool is_split(const json& node) {
  const json* type = member_of(node, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "split";
}

bool is_leaf(const json& node) {
  const json* type = member_of(node, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "leaf";
}

const json* member_of(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

std::string text_of(const json& value, std::string_view name) {
  const json* found = member_of(value, name);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> text_member(const json& value, std::string_view name) {
  const json* found = member_of(value, name);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_leaf_with_id(const json& node, std::string_view pane_id) {
  if (!is_leaf(node)) return false;
  const json* id = member_of(node, "id");
  return id && id->is_string() && id->get_ref<const std::string&>() == pane_id;
}

std::size_t active_tab_index(const json& leaf) {
  const json* index = member_of(leaf, "activeTabIndex");
  return index && index->is_number_unsigned() ? index->get<std::size_t>() : 0;
}

std::optional<std::string> display_name(const json& tab) {
  const json* state = member_of(tab, "panelState");
  const json* name = state ? member_of(*state, "displayName") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::string new_layout_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

void normalize_layout(json& node) {
  if (!is_split(node)) return;
  if (auto children = node.find("children"); children != node.end() && children->is_array() && children->size() == 2) {
    json first = std::move((*children)[0]);
    json second = std::move((*children)[1]);
    node.erase(children);
    node["first"] = std::move(first);
    node["second"] = std::move(second);
  }
  for (const char* side : {"first", "second"}) {
    if (auto child = node.find(side); child != node.end()) normalize_layout(*child);
  }
}

void normalize_workspace(json& doc) {
  if (!doc.is_object()) return;
  if (auto root = doc.find("root"); root != doc.end()) normalize_layout(*root);
}

const json* find_leaf_immut(const json& doc, std::string_view pane_id) {
  const json* root = member_of(doc, "root");
  if (!root) return nullptr;
  const json* found = nullptr;
  auto visit = [&](const json& leaf) {
    if (!is_leaf_with_id(leaf, pane_id)) return false;
    found = &leaf;
    return true;
  };
  visit_leaves(*root, {Descend::splits, Legacy::after}, visit);
  return found;
}

namespace {

// The path to the first node in walk order (splits only, legacy children first) that matches.
template <class Match>
std::optional<LayoutPath> path_to(const json& node, Match& match) {
  if (match(node)) return LayoutPath{};
  if (!is_split(node)) return std::nullopt;
  auto below = [&](const json& child, std::string step) -> std::optional<LayoutPath> {
    auto path = path_to(child, match);
    if (path) path->insert(path->begin(), std::move(step));
    return path;
  };
  if (const json* children = member_of(node, "children"); children && children->is_array()) {
    for (std::size_t i = 0; i < children->size(); ++i) {
      if (auto path = below((*children)[i], std::to_string(i))) return path;
    }
  }
  for (const char* side : {"first", "second"}) {
    if (const json* child = member_of(node, side)) {
      if (auto path = below(*child, side)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LayoutPath> find_leaf_path(const json& node, std::string_view pane_id) {
  auto match = [&](const json& candidate) { return is_leaf_with_id(candidate, pane_id); };
  return path_to(node, match);
}

std::optional<LayoutPath> find_split_path(const json& node, std::string_view split_id) {
  auto match = [&](const json& candidate) {
    if (!is_split(candidate)) return false;
    const json* id = member_of(candidate, "id");
    return id && id->is_string() && id->get_ref<const std::string&>() == split_id;
  };
  return path_to(node, match);
}

json* resolve_path(json& node, const LayoutPath& path) {
  json* at = &node;
  for (const std::string& step : path) {
    if (!at->is_object()) return nullptr;
    if (step == "first" || step == "second") {
      auto found = at->find(step);
      if (found == at->end()) return nullptr;
      at = &*found;
      continue;
    }
    auto children = at->find("children");
    std::size_t index = 0;
    try {
      index = std::stoul(step);
    } catch (...) {
      return nullptr;
    }
    if (children == at->end() || !children->is_array() || index >= children->size()) return nullptr;
    at = &(*children)[index];
  }
  return at;
}

json* find_leaf(json& root, std::string_view pane_id) {
  auto path = find_leaf_path(root, pane_id);
  return path ? resolve_path(root, *path) : nullptr;
}

std::optional<std::string> first_leaf_id(const json& node) {
  std::optional<std::string> found;
  auto visit = [&](const json& leaf) {
    const json* id = member_of(leaf, "id");
    if (!id || !id->is_string()) return false;
    found = id->get<std::string>();
    return true;
  };
  visit_leaves(node, {Descend::non_leaves, Legacy::before}, visit);
  return found;
}

std::size_t count_leaves(const json& node) {
  std::size_t count = 0;
  auto visit = [&](const json&) {
    ++count;
    return false;
  };
  visit_leaves(node, {Descend::splits, Legacy::never}, visit);
  return count;
}

std::optional<TabLocation> locate_tab_by_id(const json& doc, std::string_view tab_id) {
  const json* root = member_of(doc, "root");
  if (!root) return std::nullopt;
  std::optional<TabLocation> found;
  auto visit = [&](const json& leaf) {
    const json* tabs = member_of(leaf, "tabs");
    if (!tabs || !tabs->is_array()) return false;
    for (std::size_t i = 0; i < tabs->size(); ++i) {
      const json* id = member_of((*tabs)[i], "id");
      if (id && id->is_string() && id->get_ref<const std::string&>() == tab_id) {
        found = TabLocation{text_of(leaf, "id"), i};
        return true;
      }
    }
    return false;
  };
  visit_leaves(*root, {Descend::splits, Legacy::after}, visit);
  return found;
}

std::vector<std::string> all_tab_names(const json& doc) {
  std::vector<std::string> names;
  const json* root = member_of(doc, "root");
  if (!root) return names;
  auto visit = [&](const json& leaf) {
    if (const json* tabs = member_of(leaf, "tabs"); tabs && tabs->is_array()) {
      for (const json& tab : *tabs) {
        if (auto name = display_name(tab)) names.push_back(std::move(*name));
      }
    }
    return false;
  };
  visit_leaves(*root, {Descend::non_leaves, Legacy::never}, visit);
  return names;
}

bool tab_is_vscode(const json& tab) {
  const json* type = member_of(tab, "panelType");
  if (!type || !type->is_string()) return false;
  return std::string_view(type->get_ref<const std::string&>()).ends_with(kVscodePanelTypeId);
}

std::optional<std::string> leaf_vscode_tab(const json& doc, std::string_view pane_id) {
  const json* leaf = find_leaf_immut(doc, pane_id);
  const json* tabs = leaf ? member_of(*leaf, "tabs") : nullptr;
  if (!tabs || !tabs->is_array()) return std::nullopt;
  for (const json& tab : *tabs) {
    if (!tab_is_vscode(tab)) continue;
    const json* id = member_of(tab, "id");
    if (!id || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
  return std::nullopt;
}

void leaves_with_vscode(const json& node, std::vector<PaneSummary>& out) {
  auto visit = [&](const json& leaf) {
    const json* id = member_of(leaf, "id");
    if (!id || !id->is_string()) return false;
    PaneSummary pane{id->get<std::string>()};
    if (const json* tabs = member_of(leaf, "tabs"); tabs && tabs->is_array()) {
      pane.tab_count = tabs->size();
      for (const json& tab : *tabs) pane.holds_vscode = pane.holds_vscode || tab_is_vscode(tab);
    }
    out.push_back(std::move(pane));
    return false;
  };
  visit_leaves(node, {Descend::non_leaves, Legacy::before}, visit);
}

std::optional<std::string> vscode_pane_holding_tab(const json& doc, std::string_view tab_id) {
  const json* root = member_of(doc, "root");
  if (!root) return std::nullopt;
  // The panes leaves_with_vscode lists, in its order, each asked about its own tabs.
  std::optional<std::string> found;
  auto visit = [&](const json& leaf) {
    const json* id = member_of(leaf, "id");
    const json* tabs = member_of(leaf, "tabs");
    if (!id || !id->is_string() || !tabs || !tabs->is_array()) return false;
    if (std::none_of(tabs->begin(), tabs->end(), [](const json& tab) { return tab_is_vscode(tab); })) return false;
    for (const json& tab : *tabs) {
      const json* tab_id_member = member_of(tab, "id");
      if (tab_id_member && tab_id_member->is_string() && tab_id_member->get_ref<const std::string&>() == tab_id) {
        found = id->get<std::string>();
        return true;
      }
    }
    return false;
  };
  visit_leaves(*root, {Descend::non_leaves, Legacy::before}, visit);
  return found;
}

}  // namespace td::layout
