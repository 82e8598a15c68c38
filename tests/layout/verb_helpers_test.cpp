// The control API's layout verbs decide which tab a verb means, which split a resize changes, and
// which command line does the same in the workspace.

#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "layout/verbs/verb_helpers.h"

namespace td::layout {
namespace {

using nlohmann::json;

// index is JSON rather than an integer so that a listing can hold one of the wrong type, as t4
// does with the string "1".
json record(const char* id, const char* name, const char* pane, json index) {
  return {{"tabId", id}, {"name", name}, {"panelId", pane}, {"tabIndex", std::move(index)}};
}

// t2 and t3 have names that differ only in case, so "DOCS" meets both.
const json kListing = {{"tabs", {record("t1", "README.md", "p1", 0u), record("t2", "Docs", "p1", 1u),
                                 record("t3", "docs", "p2", 0u), record("t4", "Odd", "p2", "1")}}};

// Whole numbers as parsed JSON holds them (unsigned). The picked tab, or the refusal's JSON text.
std::string pick(const json& request, const json& listing = kListing) {
  // A pick flattens to one string, such as "t2@p1#1:Docs" for tab, pane, index and name, so a
  // single comparison covers all four fields.
  auto result = workspace_tab_pick(listing, request);
  if (result) return result->tab_id + "@" + result->panel_id + "#" + std::to_string(result->tab_index) + ":" + result->name;
  return result.error().answer().dump();
}

TEST(WorkspaceTabPick, OneRuleDecidesAndAmbiguityOrNoMatchIsRefusedWithTheCandidates) {
  // The library's default objects keep their keys sorted, so the dumped text is stable: error, ok,
  // tabs.
  const std::string none = R"x({"error":"no such tab","ok":false,"tabs":["README.md (t1)","Docs (t2)","docs (t3)","Odd (t4)"]})x";
  const struct {
    json request;
    std::string picked;
  } cases[] = {
      {{{"tabId", "t2"}, {"name", "README.md"}}, "t2@p1#1:Docs"},
      {{{"id", "t1"}}, "t1@p1#0:README.md"},
      {{{"tabId", 7}, {"id", "t1"}, {"name", "readme.MD"}}, "t1@p1#0:README.md"},  // a present tabId hides id
      {{{"name", "readme.md"}}, "t1@p1#0:README.md"},
      {{{"name", "DOCS"}}, R"({"error":"2 tabs match; pass tabId","matches":["t2","t3"],"ok":false})"},
      {{{"panelId", "p2"}, {"tabIndex", 0u}}, "t3@p2#0:docs"},
      {{{"panelId", "p2"}, {"tabIndex", 1u}}, ""},   // the record's index is no number
      {{{"panelId", "p1"}, {"tabIndex", "1"}}, ""},  // nor the request's
      {{{"name", ""}, {"tabId", ""}}, ""},
      {json::array(), ""},
  };
  // An empty picked stands for the refusal in none.
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.request), c.picked.empty() ? none : c.picked) << c.request.dump();
  }
  EXPECT_EQ(pick({{"name", "x"}}, json{{"tabs", "no"}}), R"({"error":"no such tab","ok":false,"tabs":[]})");
  // A record with just a tabId is still picked; its pane and name come out empty and its index 0.
  EXPECT_EQ(pick({{"tabId", "t"}}, json{{"tabs", {{{"tabId", "t"}}}}}), "t@#0:");
}

TEST(WorkspaceSetRatio, ChangesTheFirstSplitWithTheIdDepthFirst) {
  // Three nodes share the id "b". The leaf comes first but is no split, so the search goes on to
  // the second subtree; the split there is changed and its own child "b" is left alone.
  json tree = {{"type", "split"}, {"id", "a"}, {"ratio", 0.5},
               {"first", {{"type", "leaf"}, {"id", "b"}}},
               {"second", {{"type", "split"}, {"id", "b"}, {"first", {{"type", "split"}, {"id", "b"}}}}}};
  EXPECT_TRUE(workspace_set_ratio(tree, "b", 0.7));
  EXPECT_EQ(tree["second"]["ratio"], 0.7);
  EXPECT_FALSE(tree["second"]["first"].contains("ratio"));
  EXPECT_FALSE(tree["first"].contains("ratio"));
  EXPECT_FALSE(workspace_set_ratio(tree, "missing", 0.2));
  json leaf = {{"type", "leaf"}, {"id", "b"}};
  EXPECT_FALSE(workspace_set_ratio(leaf, "b", 0.2));
}

TEST(WorkspaceCliEquivalent, NamesTheVerbOrTheHelp) {
  EXPECT_EQ(workspace_cli_equivalent("tabs/move"), "velk-cli tessaren workspace move-tab --source-name <tab> --to-panel-id <pane>");
  EXPECT_EQ(workspace_cli_equivalent("tabs/close"), workspace_cli_equivalent("tabs/remove"));
  EXPECT_EQ(workspace_cli_equivalent("close-panel"), "velk-cli tessaren workspace close-panel <pane>");
  // A verb with no command of its own gets the general help line, not an error or an empty string.
  EXPECT_EQ(workspace_cli_equivalent("Get"), "velk-cli tessaren workspace --help");
}

}  // namespace
}  // namespace td::layout
