// Tab names as people and agents type them: whole names only (case aside), refusals that list
// what exists and the near misses, ambiguity refused; and the flat listing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/layout/tree/tab_lookup.h"

namespace td::layout {
namespace {

json named(const std::string& id, const std::string& name) {
  return {{"id", id}, {"panelType", "web"}, {"panelState", {{"displayName", name}}}};
}
json leaf(const std::string& id, json tabs, std::size_t active = 0) {
  return {{"type", "leaf"}, {"id", id}, {"tabs", std::move(tabs)}, {"activeTabIndex", active}};
}
json layout_of(json first, json second) {
  return {{"root", {{"type", "split"}, {"id", "s"}, {"first", std::move(first)}, {"second", std::move(second)}}}};
}

TEST(TabNames, WholeNamesMatchAndRefusalsListWhatExists) {
  const json doc = layout_of(leaf("p1", json::array({named("t1", "Docs"), named("t2", "Docs (old)")})),
                             leaf("p2", json::array({named("t3", "Doctor"), {{"id", "t4"}, {"name", "docs-extra"}}})));
  const auto docs = resolve_tab_name(doc, "docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(*docs, (json{{"name", "Docs"}, {"panelId", "p1"}, {"panelState", {{"displayName", "Docs"}}},
                         {"panelType", "web"}, {"tab", named("t1", "Docs")}, {"tabId", "t1"}, {"tabIndex", 0}}));
  EXPECT_EQ((*resolve_tab_name(doc, "DOCS"))["tabId"], "t1");
  // A tab id, in any case, names its tab.
  EXPECT_EQ((*resolve_tab_name(doc, "T3"))["name"], "Doctor");

  const auto doc_only = resolve_tab_name(doc, "doc");
  ASSERT_FALSE(doc_only);
  EXPECT_EQ(doc_only.error().status, 404u);
  const json& body = doc_only.error().body;
  EXPECT_EQ(body["error"], "No tab found with name \"doc\"");
  EXPECT_EQ(body["availableTabs"], json::array({"Docs", "Docs (old)", "Doctor"}));
  // The tab without a display name whose own name holds the query is a near miss named "".
  EXPECT_EQ(body["closeMatches"], json::array({"Docs", "Docs (old)", "Doctor", ""}));
  EXPECT_EQ(body["hint"], "Names must match whole (case does not matter). Tabs whose name contains it: Docs, Docs (old), "
                          "Doctor, ");

  // Blanks around a typed name: the near misses are sought with them, so there are none.
  const auto spaced = resolve_tab_name(layout_of(leaf("p", json::array({named("t", "Docs")})), leaf("q", json::array())),
                                       "  DOCS ");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().body["closeMatches"], json::array());
  EXPECT_EQ(spaced.error().body["hint"], "Use GET /current/tabs to list all tabs with their names.");
  EXPECT_EQ(resolve_tab_name(json(nullptr), "x").error().body["availableTabs"], json::array());
}

TEST(TabNames, TwoTabsOfOneNameAreRefusedWithBoth) {
  const json doc = layout_of(leaf("p1", json::array({named("a", "Preview")})), leaf("p2", json::array({named("b", "Preview")})));
  const auto both = resolve_tab_name(doc, "Preview");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().status, 409u);
  EXPECT_EQ(both.error().body["error"], "Ambiguous tab name \"Preview\" -- 2 tabs match");
  ASSERT_EQ(both.error().body["matches"].size(), 2u);
  EXPECT_EQ(both.error().body["matches"][1]["panelId"], "p2");
  EXPECT_EQ(both.error().body["hint"], "Rename tabs to be unique, or use tabId/panelId for disambiguation.");
}

TEST(TabNames, ResolveByPaneIndexOrExactDisplayName) {
  const json root = layout_of(leaf("p1", json::array({named("a", "One"), named("b", "Two")})),
                              leaf("p2", json::array({named("c", "Tab"), named("d", "Preview"), named("e", "Three")})))["root"];
  const auto third = resolve_tab(root, "", "", true, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pane_id, "p2");
  EXPECT_EQ(third->tab_id, "e");
  // Index 0 and a name: the first tab that meets either, in the first pane that has tabs.
  EXPECT_EQ(resolve_tab(root, "", "Preview", true, 0)->tab_id, "a");
  EXPECT_EQ(resolve_tab(root, "p2", "Preview", false, 0)->tab_id, "d");
  EXPECT_FALSE(resolve_tab(root, "p1", "Preview", false, 0));
  EXPECT_FALSE(resolve_tab(root, "", "preview", false, 0));  // exact, case and all
  EXPECT_FALSE(resolve_tab(root, "", "", false, 0));
}

TEST(TabListing, EachTabWithItsPaneIndexAndFrontFlag) {
  json root = layout_of(leaf("p1", json::array({named("a", "One"), {{"id", "b"}, {"name", "own"}}}), 7),
                        leaf("p2", json::array({named("c", "Three"), "not a tab"}), 0))["root"];
  std::vector<json> tabs;
  collect_tabs(root, tabs);
  ASSERT_EQ(tabs.size(), 4u);
  EXPECT_EQ(tabs[0], (json{{"id", "a"}, {"isActive", false}, {"name", "One"}, {"panelId", "p1"},
                           {"panelState", {{"displayName", "One"}}}, {"panelType", "web"}, {"tabId", "a"},
                           {"tabIndex", 0}}));
  EXPECT_FALSE(tabs[1]["isActive"]);
  EXPECT_EQ(tabs[1]["name"], "own");
  EXPECT_TRUE(tabs[2]["isActive"]);
  EXPECT_EQ(tabs[3], "not a tab");
}

}  // namespace
}  // namespace td::layout
