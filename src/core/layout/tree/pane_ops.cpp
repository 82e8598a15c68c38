#include "core/layout/tree/pane_ops.h"

#include <cmath>
#include <string>

#include "core/layout/tree/layout_tree.h"

namespace td::layout {
namespace {

json ratio_value(double ratio) { return std::isfinite(ratio) ? json(ratio) : json(nullptr); }

// The pane's tab strip and front tab, as a swap moves them.
struct Strip {
  json tabs;
  json active;
};

Strip strip_of(const json& leaf) {
  const json* tabs = member_of(leaf, "tabs");
  const json* active = member_of(leaf, "activeTabIndex");
  return {tabs ? *tabs : json::array(), active ? *active : json(0)};
}

}  // namespace

bool split_pane(json& doc, std::string_view pane_id, std::string_view direction, json& new_pane, double ratio,
                bool before) {
  if (!doc.is_object()) return false;
  auto root = doc.find("root");
  if (root == doc.end()) return false;
  return split_pane_recursive(*root, pane_id, direction, new_pane, ratio, before);
}

bool split_pane_recursive(json& node, std::string_view pane_id, std::string_view direction, json& new_pane,
                          double ratio, bool before) {
  if (is_leaf(node)) {
    if (!is_leaf_with_id(node, pane_id)) return false;
    json old_pane = std::move(node);
    json split = {{"type", "split"},
                  {"id", new_layout_id()},
                  {"direction", std::string(direction)},
                  {"ratio", ratio_value(ratio)}};
    split["first"] = before ? std::move(new_pane) : std::move(old_pane);
    split["second"] = before ? std::move(old_pane) : std::move(new_pane);
    node = std::move(split);
    return true;
  }
  if (!is_split(node)) return false;
  for (const char* side : {"first", "second"}) {
    auto child = node.find(side);
    if (child != node.end() && split_pane_recursive(*child, pane_id, direction, new_pane, ratio, before)) return true;
  }
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    for (json& child : *children) {
      if (split_pane_recursive(child, pane_id, direction, new_pane, ratio, before)) return true;
    }
  }
  return false;
}

bool close_panel(json& doc, std::string_view pane_id) {
  if (!doc.is_object()) return false;
  auto root = doc.find("root");
  if (root == doc.end()) return false;
  if (is_leaf_with_id(*root, pane_id)) {
    if (auto tabs = root->find("tabs"); tabs != root->end() && tabs->is_array()) *tabs = json::array();
    (*root)["activeTabIndex"] = 0;
    return true;
  }
  return close_panel_recursive(*root, pane_id);
}

bool close_panel_recursive(json& node, std::string_view pane_id) {
  if (!is_split(node)) return false;
  auto first = node.find("first");
  auto second = node.find("second");
  if (first != node.end() && second != node.end()) {
    if (is_leaf_with_id(*first, pane_id)) {
      json sibling = std::move(*second);
      node = std::move(sibling);
      return true;
    }
    if (is_leaf_with_id(*second, pane_id)) {
      json sibling = std::move(*first);
      node = std::move(sibling);
      return true;
    }
    return close_panel_recursive(*first, pane_id) || close_panel_recursive(*second, pane_id);
  }
  auto children = node.find("children");
  if (children == node.end() || !children->is_array() || children->size() != 2) return false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (is_leaf_with_id((*children)[i], pane_id)) {
      json sibling = std::move((*children)[1 - i]);
      node = std::move(sibling);
      return true;
    }
  }
  return close_panel_recursive((*children)[0], pane_id) || close_panel_recursive((*children)[1], pane_id);
}

bool swap_panes(json& doc, std::string_view pane_a, std::string_view pane_b) {
  if (!doc.is_object()) return false;
  auto root = doc.find("root");
  if (root == doc.end()) return false;
  json* a = find_leaf(*root, pane_a);
  if (!a) return false;
  Strip from_a = strip_of(*a);
  json* b = find_leaf(*root, pane_b);
  if (!b) return false;
  Strip from_b = strip_of(*b);
  (*b)["tabs"] = std::move(from_a.tabs);
  (*b)["activeTabIndex"] = std::move(from_a.active);
  (*a)["tabs"] = std::move(from_b.tabs);
  (*a)["activeTabIndex"] = std::move(from_b.active);
  return true;
}

bool resize_split(json& doc, std::string_view split_id, double ratio) {
  if (!doc.is_object()) return false;
  auto root = doc.find("root");
  if (root == doc.end()) return false;
  auto path = find_split_path(*root, split_id);
  json* split = path ? resolve_path(*root, *path) : nullptr;
  if (!split) return false;
  (*split)["ratio"] = ratio_value(ratio);
  return true;
}

}  // namespace td::layout
