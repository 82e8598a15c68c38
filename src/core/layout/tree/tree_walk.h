#pragma once

// The one walk of the layout tree, in the orders its lookups differ by: whether it descends only
// through splits or through every node that is not a pane, and whether a legacy "children" list is
// visited before "first" and "second", after them, or not at all.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/layout/tree/layout_tree.h"

namespace td::layout::detail {

enum class Descend { splits, non_leaves };
enum class Legacy { before, after, never };

struct Walk {
  Descend descend = Descend::splits;
  Legacy legacy = Legacy::never;
};

// Calls visit(pane) for each pane in walk order until it returns true; whether one did.
template <class Node, class Visit>
bool visit_leaves(Node& node, Walk walk, Visit& visit) {
  if (is_leaf(node)) return visit(node);
  if (!node.is_object()) return false;
  if (walk.descend == Descend::splits && !is_split(node)) return false;
  auto children = [&]() -> bool {
    auto found = node.find("children");
    if (found == node.end() || !found->is_array()) return false;
    for (auto& child : *found) {
      if (visit_leaves(child, walk, visit)) return true;
    }
    return false;
  };
  if (walk.legacy == Legacy::before && children()) return true;
  for (const char* side : {"first", "second"}) {
    auto found = node.find(side);
    if (found != node.end() && visit_leaves(*found, walk, visit)) return true;
  }
  return walk.legacy == Legacy::after && children();
}

}  // namespace td::layout::detail
