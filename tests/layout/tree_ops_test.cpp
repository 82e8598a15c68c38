// Pane and tab operations on small layouts: where a split puts the new pane, what closing leaves
// in place, what a swap moves, and where a new tab lands (the VS Code pane rule).

#include <cmath>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/pane_ops.h"
#include "core/layout/tree/tab_ops.h"

namespace td::layout {
namespace {

// add_tab treats a tab of this panel type as VS Code's. tab() gives "web" unless a test passes
// this constant, so only panes built with it fall under the VS Code pane rule.
const std::string kVscode = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";

// Its four keys matter because tests compare whole panes: leaf("p") has an empty strip and front
// index 0, which is exactly what close_panel and remove_tab must leave of an emptied pane.
json leaf(const std::string& id, json tabs = json::array(), std::size_t active = 0) {
  return {{"type", "leaf"}, {"id", id}, {"tabs", std::move(tabs)}, {"activeTabIndex", active}};
}
json tab(const std::string& id, const std::string& type = "web") { return {{"id", id}, {"panelType", type}}; }
json split(const std::string& id, json first, json second, double ratio = 0.5) {
  return {{"type", "split"}, {"id", id}, {"direction", "vertical"}, {"ratio", ratio},
          {"first", std::move(first)}, {"second", std::move(second)}};
}
// Keeps strip order, so comparing the result checks where a tab landed as well as which tabs are
// there. Each element needs an "id", since looking up a missing key in const JSON is undefined.
json ids(const json& tabs) {
  json out = json::array();
  for (const json& t : tabs) out.push_back(t["id"]);
  return out;
}
// Accepts lower-case version 4 UUIDs alone: the third group starts with 4, the fourth with 8, 9, a
// or b. The string test comes first because get<std::string>() throws on any other type.
bool is_uuid(const json& text) {
  return text.is_string() &&
         std::regex_match(text.get<std::string>(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(PaneOps, SplitPutsTheNewPaneBeforeOrAfterInAFreshSplit) {
  for (bool before : {true, false}) {
    json doc = {{"root", leaf("p", json::array({tab("t")}))}};
    json fresh = leaf("new");
    // before = true puts the new pane under "first" and the old one under "second"; false reverses
    // them. The old pane keeps its id, tabs and index either way.
    ASSERT_TRUE(split_pane(doc, "p", "horizontal", fresh, 0.3, before));
    const json& root = doc["root"];
    EXPECT_EQ(root["type"], "split");
    EXPECT_TRUE(is_uuid(root["id"])) << root["id"];
    EXPECT_EQ(root["direction"], "horizontal");
    EXPECT_EQ(root["ratio"], 0.3);
    EXPECT_EQ(root[before ? "first" : "second"]["id"], "new");
    EXPECT_EQ(root[before ? "second" : "first"], leaf("p", json::array({tab("t")})));
  }
  json doc = {{"root", leaf("p")}};
  const json before = doc;
  json fresh = leaf("new");
  // An unknown pane must leave both arguments alone: the caller still owns the pane in fresh, and
  // the last split of this test uses it again.
  EXPECT_FALSE(split_pane(doc, "nope", "horizontal", fresh, 0.5, false));
  EXPECT_EQ(doc, before);
  EXPECT_EQ(fresh, leaf("new"));  // not taken
  json empty = json::object();
  EXPECT_FALSE(split_pane(empty, "p", "h", fresh, 0.5, false));
  // A ratio that is no number is stored as null.
  ASSERT_TRUE(split_pane(doc, "p", "horizontal", fresh, std::nan(""), false));
  // The check is on the stored type. A NaN left as a float would also print as null, so comparing
  // dumped text would not tell the two apart.
  EXPECT_TRUE(doc["root"]["ratio"].is_null());
}

TEST(PaneOps, CloseLeavesTheSiblingInTheSplitsPlace) {
  // The only pane is emptied, not removed.
  json only = {{"root", leaf("p", json::array({tab("a"), tab("b")}), 1)}};
  ASSERT_TRUE(close_panel(only, "p"));
  EXPECT_EQ(only["root"], leaf("p"));

  // The root split's first pane: the second subtree becomes the root with its own id and ratio.
  json doc = {{"root", split("top", leaf("a"), split("inner", leaf("b"), leaf("c"), 0.7))}};
  ASSERT_TRUE(close_panel(doc, "a"));
  EXPECT_EQ(doc["root"], split("inner", leaf("b"), leaf("c"), 0.7));

  // Three levels deep: only the parent split goes.
  json deep = {{"root", split("s1", leaf("a"), split("s2", leaf("b"), split("s3", leaf("c"), leaf("d"))))}};
  ASSERT_TRUE(close_panel(deep, "d"));
  EXPECT_EQ(deep["root"], split("s1", leaf("a"), split("s2", leaf("b"), leaf("c"))));

  // The legacy form is used only when first or second is missing.
  json legacy = {{"root", {{"type", "split"}, {"children", json::array({leaf("x"), leaf("y")})}}}};
  // Called on the node itself, not on a document. With two children the survivor can replace the
  // split; with three, no single sibling could, and the call is refused.
  ASSERT_TRUE(close_panel_recursive(legacy["root"], "y"));
  EXPECT_EQ(legacy["root"], leaf("x"));
  json three = {{"type", "split"}, {"children", json::array({leaf("x"), leaf("y"), leaf("z")})}};
  EXPECT_FALSE(close_panel_recursive(three, "y"));
  EXPECT_FALSE(close_panel(doc, "missing"));
}

TEST(PaneOps, SwapMovesStripsAndResizeSetsAnyRatio) {
  json doc = {{"root", split("s", leaf("a", json::array({tab("1"), tab("2")}), 1), {{"type", "leaf"}, {"id", "b"}})}};
  // Only the tabs and the front index change sides; the ids a and b stay where they are. Pane b
  // has neither key, which counts as no tabs and index 0, so a ends with both written out.
  ASSERT_TRUE(swap_panes(doc, "a", "b"));
  EXPECT_EQ(doc["root"]["first"], (json{{"type", "leaf"}, {"id", "a"}, {"tabs", json::array()}, {"activeTabIndex", 0}}));
  EXPECT_EQ(ids(doc["root"]["second"]["tabs"]), json::array({"1", "2"}));
  EXPECT_EQ(doc["root"]["second"]["activeTabIndex"], 1);

  const json before = doc;
  EXPECT_FALSE(swap_panes(doc, "a", "missing"));
  EXPECT_EQ(doc, before);
  // Swapping a pane with itself reports success and must not lose its tabs on the way.
  EXPECT_TRUE(swap_panes(doc, "b", "b"));
  EXPECT_EQ(doc, before);

  ASSERT_TRUE(resize_split(doc, "s", 0.95));
  EXPECT_EQ(doc["root"]["ratio"], 0.95);
  EXPECT_FALSE(resize_split(doc, "a", 0.5));  // a pane id is no split id
}

// AppDataTest supplies log_text(), which two of these tests search for the line add_tab writes
// when it chooses the pane itself.
class TabOps : public test::AppDataTest {};

TEST_F(TabOps, ANewTabNeverCoversVsCodeUnlessItsPaneIsNamed) {
  const json vscode_only = {{"root", leaf("vs", json::array({tab("code", kVscode)}))}};
  // No pane named, or one not in the tree: VS Code's pane is split and the tab opens on the right.
  for (const std::string named : {"", "gone"}) {
    json doc = vscode_only;
    ASSERT_TRUE(add_tab(doc, named, tab("web")));
    const json& root = doc["root"];
    EXPECT_EQ(root["type"], "split");
    EXPECT_EQ(root["direction"], "horizontal");
    EXPECT_EQ(root["ratio"], 0.5);
    EXPECT_EQ(root["first"]["id"], "vs");
    EXPECT_TRUE(is_uuid(root["second"]["id"]));
    EXPECT_EQ(root["second"]["activeTabIndex"], 0);
    EXPECT_EQ(ids(root["second"]["tabs"]), json::array({"web"}));
  }
  EXPECT_NE(log_text().find("[workspace] add_tab: VS Code's pane 'vs' is the only pane; split it and opened the tab on "
                            "the right (ok)"),
            std::string::npos);
  // VS Code's pane named: honoured, the tab comes to the front there.
  json doc = vscode_only;
  ASSERT_TRUE(add_tab(doc, "vs", tab("web")));
  EXPECT_EQ(ids(doc["root"]["tabs"]), json::array({"code", "web"}));
  EXPECT_EQ(doc["root"]["activeTabIndex"], 1);
}

TEST_F(TabOps, TheVsCodePaneRuleChoosesFocusedThenRightPaneThenTheFullest) {
  const json vs = leaf("vs", json::array({tab("code", kVscode)}));
  struct Case {
    const char* what;
    json doc;
    std::string lands_in;
  };
  // vs is in each tree and is never chosen. In the first case it has the focus, so the choice
  // falls to desktop-pane-right; in the third, three tabs beat two; in the fourth both have three
  // and the later pane in the tree wins.
  const Case cases[] = {
      {"desktop-pane-right before a focused VS Code pane",
       {{"focusedPanelId", "vs"}, {"root", split("s", vs, leaf("desktop-pane-right"))}},
       "desktop-pane-right"},
      {"the focused candidate before desktop-pane-right",
       {{"focusedPanelId", "f"}, {"root", split("s", vs, split("t", leaf("desktop-pane-right"), leaf("f")))}},
       "f"},
      {"the pane with most tabs",
       {{"root", split("s", vs, split("t", leaf("two", json::array({tab("1"), tab("2")})),
                                      leaf("three", json::array({tab("3"), tab("4"), tab("5")}))))}},
       "three"},
      {"the later of equals",
       {{"root", split("s", vs, split("t", leaf("early", json::array({tab("1"), tab("2"), tab("6")})),
                                      leaf("late", json::array({tab("3"), tab("4"), tab("5")}))))}},
       "late"},
  };
  for (const Case& c : cases) {
    json doc = c.doc;
    ASSERT_TRUE(add_tab(doc, "", tab("new"))) << c.what;
    const json* pane = find_leaf_immut(doc, c.lands_in);
    ASSERT_TRUE(pane) << c.what;
    EXPECT_EQ((*pane)["tabs"].back()["id"], "new") << c.what;
    // The new tab is appended and brought to the front: pane "three" goes from three tabs to four,
    // so its index becomes 3.
    EXPECT_EQ((*pane)["activeTabIndex"], (*pane)["tabs"].size() - 1) << c.what;
  }
}

TEST_F(TabOps, WithoutVsCodeATabGoesToTheFocusedPaneElseTheFirst) {
  json doc = {{"focusedPanelId", "b"}, {"root", split("s", leaf("a"), leaf("b"))}};
  ASSERT_TRUE(add_tab(doc, "gone", tab("t")));
  EXPECT_EQ(ids(doc["root"]["second"]["tabs"]), json::array({"t"}));
  // With the focus gone and the named pane still unknown, the last resort is the first leaf.
  doc.erase("focusedPanelId");
  ASSERT_TRUE(add_tab(doc, "gone", tab("u")));
  EXPECT_EQ(ids(doc["root"]["first"]["tabs"]), json::array({"u"}));
  EXPECT_NE(log_text().find("[workspace] add_tab: requested panel 'gone' not in current layout; landed tab on first leaf "
                            "'a' (layout likely re-created after a restart)"),
            std::string::npos);
  // The VS Code tab itself never takes the rule: focused pane, else first pane.
  json vs = {{"focusedPanelId", "b"}, {"root", split("s", leaf("a", json::array({tab("code", kVscode)})), leaf("b"))}};
  ASSERT_TRUE(add_tab(vs, "", tab("code2", kVscode)));
  EXPECT_EQ(ids(vs["root"]["second"]["tabs"]), json::array({"code2"}));
  json nowhere = json::object();
  EXPECT_FALSE(add_tab(nowhere, "", tab("t")));
  // A pane without a tabs list is not given one; the add is refused even though the pane is named
  // and present.
  json no_list = {{"root", {{"type", "leaf"}, {"id", "a"}}}};
  EXPECT_FALSE(add_tab(no_list, "a", tab("t")));
}

TEST_F(TabOps, RemoveMoveAndActivateKeepTheFrontIndexInRange) {
  json doc = {{"root", split("s", leaf("a", json::array({tab("A"), tab("B"), tab("C")}), 1), leaf("b"))}};
  // Index 1 stays while the strip shrinks from three to two, so the front passes from B to C.
  // Removing C then leaves index 1 past the end of [B], and it falls to 0.
  ASSERT_TRUE(remove_tab(doc, "a", "A"));
  EXPECT_EQ(ids(doc["root"]["first"]["tabs"]), json::array({"B", "C"}));
  EXPECT_EQ(doc["root"]["first"]["activeTabIndex"], 1);  // C in front
  ASSERT_TRUE(remove_tab(doc, "a", "C"));
  EXPECT_EQ(doc["root"]["first"]["activeTabIndex"], 0);
  ASSERT_TRUE(remove_tab(doc, "a", "B"));
  EXPECT_EQ(doc["root"]["first"], leaf("a"));  // empty, still there
  EXPECT_FALSE(remove_tab(doc, "a", "B"));

  json moves = {{"root", split("s", leaf("a", json::array({tab("1"), tab("2")})), leaf("b", json::array({tab("3")})))}};
  const json before = moves;
  // A failed move must not have taken the tab out of its source pane already, or the tab would be
  // lost.
  EXPECT_FALSE(move_tab(moves, "a", "missing", "1"));
  EXPECT_EQ(moves, before);
  ASSERT_TRUE(move_tab(moves, "a", "b", "1"));
  EXPECT_EQ(ids(moves["root"]["second"]["tabs"]), json::array({"3", "1"}));
  EXPECT_EQ(moves["root"]["second"]["activeTabIndex"], 1);
  ASSERT_TRUE(move_tab(moves, "b", "b", "3"));  // within one pane: to the end, in front
  EXPECT_EQ(ids(moves["root"]["second"]["tabs"]), json::array({"1", "3"}));
  EXPECT_EQ(moves["root"]["second"]["activeTabIndex"], 1);

  // Pane b holds two tabs, so 0 and 1 are the valid indexes and 2 is the first one refused.
  EXPECT_FALSE(activate_tab(moves, "b", 2));  // the tab count
  ASSERT_TRUE(activate_tab(moves, "b", 0));
  EXPECT_EQ(moves["root"]["second"]["activeTabIndex"], 0);
}

}  // namespace
}  // namespace td::layout
