// The layout document's walks and normalisation over small trees, with the walk orders in which
// the lookups differ (legacy children before or after first/second, splits only or every node).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/layout/tree/layout_tree.h"

namespace td::layout {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

json leaf(const std::string& id, json tabs = json::array()) {
  return {{"type", "leaf"}, {"id", id}, {"tabs", std::move(tabs)}, {"activeTabIndex", 0}};
}
json tab(const std::string& id, const std::string& name, const std::string& type = "web") {
  return {{"id", id}, {"panelType", type}, {"panelState", {{"displayName", name}}}};
}
json split(const std::string& id, json first, json second) {
  return {{"type", "split"}, {"id", id}, {"direction", "horizontal"}, {"ratio", 0.5},
          {"first", std::move(first)}, {"second", std::move(second)}};
}

TEST(LayoutTree, ADocumentWithoutRootFindsNothing) {
  for (const json& doc : {json(nullptr), json::object(), json{{"focusedPanelId", "p"}}, json::array()}) {
    EXPECT_EQ(find_leaf_immut(doc, "p"), nullptr) << doc;
    EXPECT_FALSE(locate_tab_by_id(doc, "t")) << doc;
    EXPECT_THAT(all_tab_names(doc), IsEmpty()) << doc;
    EXPECT_FALSE(leaf_vscode_tab(doc, "p")) << doc;
    EXPECT_FALSE(vscode_pane_holding_tab(doc, "t")) << doc;
    EXPECT_EQ(count_leaves(member_of(doc, "root") ? doc["root"] : json(nullptr)), 0u);
  }
}

TEST(LayoutTree, NormalisationTurnsTwoLegacyChildrenIntoFirstAndSecondAllTheWayDown) {
  json doc = {{"root", {{"type", "split"},
                        {"first", leaf("old")},
                        {"children", json::array({leaf("a"), {{"type", "split"}, {"children", json::array({leaf("b"), leaf("c")})}}})}}}};
  normalize_workspace(doc);
  EXPECT_FALSE(doc["root"].contains("children"));
  EXPECT_EQ(doc["root"]["first"]["id"], "a");
  EXPECT_EQ(doc["root"]["second"]["first"]["id"], "b");
  EXPECT_EQ(doc["root"]["second"]["second"]["id"], "c");

  // Three children stay as they are; so does anything below a node that is not a split.
  json three = {{"type", "split"}, {"children", json::array({leaf("a"), leaf("b"), leaf("c")})}};
  json before = three;
  normalize_layout(three);
  EXPECT_EQ(three, before);
  json below_leaf = {{"type", "leaf"}, {"first", {{"type", "split"}, {"children", json::array({leaf("x"), leaf("y")})}}}};
  before = below_leaf;
  normalize_layout(below_leaf);
  EXPECT_EQ(below_leaf, before);
}

TEST(LayoutTree, PathsAndWalkOrders) {
  // A split of three legacy children: the path to the third is the step "2", and it leads back there.
  json three = {{"type", "split"}, {"children", json::array({leaf("a"), leaf("b"), leaf("c")})}};
  const auto path = find_leaf_path(three, "c");
  ASSERT_TRUE(path);
  EXPECT_THAT(*path, ElementsAre("2"));
  EXPECT_EQ((*resolve_path(three, *path))["id"], "c");
  EXPECT_EQ(find_leaf(three, "b"), &three["children"][1]);
  EXPECT_EQ(resolve_path(three, {"7"}), nullptr);

  // The same pane id twice: find_leaf_path looks at legacy children first, find_leaf_immut last.
  json both = {{"root", {{"type", "split"}, {"first", leaf("dup", json::array({tab("t1", "First")}))},
                         {"children", json::array({leaf("dup", json::array({tab("t2", "Legacy")}))})}}}};
  EXPECT_EQ((*find_leaf_immut(both, "dup"))["tabs"][0]["id"], "t1");
  EXPECT_EQ((*find_leaf(both["root"], "dup"))["tabs"][0]["id"], "t2");

  // A split below a node of no known type: the walks over every node reach its panes, those
  // through splits only do not.
  json odd = {{"root", {{"type", "group"}, {"first", split("s", leaf("x", json::array({tab("t", "Term", "velk/a1b2c3d4-eeee-4000-a000-00000000000e")})), leaf("y"))}}}};
  EXPECT_EQ(first_leaf_id(odd["root"]), "x");
  std::vector<PaneSummary> panes;
  leaves_with_vscode(odd["root"], panes);
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_TRUE(panes[0].holds_vscode);
  EXPECT_EQ(panes[0].tab_count, 1u);
  EXPECT_EQ(find_leaf_immut(odd, "x"), nullptr);
  // The VS Code pane holding a tab is one of those panes, judged by its own tabs.
  EXPECT_EQ(vscode_pane_holding_tab(odd, "t"), "x");
  EXPECT_EQ(count_leaves(odd["root"]), 0u);
  EXPECT_FALSE(find_split_path(odd["root"], "s"));
  EXPECT_TRUE(find_split_path(odd["root"]["first"], "s"));

  // first_leaf_id passes over a pane without a text id.
  EXPECT_EQ(first_leaf_id(split("s", {{"type", "leaf"}, {"id", 4}}, leaf("z"))), "z");
  EXPECT_EQ(count_leaves(split("s", leaf("a"), split("t", leaf("b"), leaf("c")))), 3u);
  EXPECT_EQ(count_leaves({{"type", "split"}, {"first", leaf("a")}}), 1u);
}

TEST(LayoutTree, TabsByIdNameAndKind) {
  const std::string vscode = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";
  json doc = {{"root", split("s", leaf("left", json::array({tab("t1", "Docs"), {{"id", "t2"}}})),
                             {{"type", "leaf"}, {"tabs", json::array({tab("t3", "VS Code", vscode)})}})}};
  const auto t3 = locate_tab_by_id(doc, "t3");
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->pane_id, "");
  EXPECT_EQ(t3->index, 0u);
  EXPECT_EQ(locate_tab_by_id(doc, "t2")->index, 1u);
  EXPECT_THAT(all_tab_names(doc), ElementsAre("Docs", "VS Code"));

  const struct {
    json type;
    bool vscode;
  } kinds[] = {
      {vscode, true},
      {"a1b2c3d4-eeee-4000-a000-00000000000e", true},
      {"velk/A1B2C3D4-EEEE-4000-A000-00000000000E", false},
      {"1b2c3d4-eeee-4000-a000-00000000000e", false},  // 35 characters
      {42, false},
  };
  for (const auto& k : kinds) EXPECT_EQ(tab_is_vscode({{"panelType", k.type}}), k.vscode) << k.type;

  json panes = {{"root", split("s", leaf("code", json::array({tab("w", "Web"), {{"panelType", vscode}}, tab("v2", "VS", vscode)})),
                               leaf("vs", json::array({tab("v", "VS", vscode), tab("n", "Notes")})))}};
  // The pane's first VS Code tab has no text id: none, even though a later one has.
  EXPECT_FALSE(leaf_vscode_tab(panes, "code"));
  EXPECT_EQ(leaf_vscode_tab(panes, "vs"), "v");
  EXPECT_EQ(vscode_pane_holding_tab(panes, "n"), "vs");
  EXPECT_EQ(vscode_pane_holding_tab(panes, "w"), "code");
  EXPECT_FALSE(vscode_pane_holding_tab(panes, "missing"));
}

TEST(LayoutTree, BodiesNestedDeeperThan128LevelsAreNotJson) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_layout_json(nested(128)).is_array());
  EXPECT_TRUE(parse_layout_json(nested(129)).is_discarded());
  EXPECT_TRUE(parse_layout_json(nested(100000)).is_discarded());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_layout_json("{\"a\":\"" + std::string(500, '[') + "\\\"\"}").is_object());
  EXPECT_TRUE(parse_layout_json("{").is_discarded());
}

}  // namespace
}  // namespace td::layout
