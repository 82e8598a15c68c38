// Finding a session id's tab in a census snapshot: exact sids, the look-alike contest, proofs that
// settle it, the alias map and its bound, and the tabs a resume finds.

#include "core/ai/sid_lookup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_gates.h"
#include "shell/temp_dir.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

json row(std::string tid, std::string label, json extra = json::object()) {
  json r = {{"tid", tid}, {"label", label}, {"type", "claude"}};
  r.update(extra);
  return r;
}

json census(json threads, json more = json::array()) {
  return {{"ok", true},
          {"groups",
           json::array({{{"threads", std::move(threads)}}, {{"other_tabs", 0}}, {{"threads", std::move(more)}}})}};
}

class SidLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    td::test::fresh_sid_aliases();
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
  }
  void TearDown() override {
    td::test::fresh_sid_aliases();
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
  }
  std::string log_text() const { return testing_support::read_text(dir_.path() / "test.log"); }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv log_{"TD_LOG_PATH", (dir_.path() / "test.log").string()};
};

TEST_F(SidLookupTest, LookAlikeTabsContestAnUnprovenRow) {
  // Same kind, labels equal once trimmed; the found row's label trimmed, the other's as shown.
  const json rows = census({row("g0t0", "Fix build ", {{"sid", "s1"}, {"res", "file:///a"}, {"ai_title", "Fixing"}}),
                            row("g0t1", "Fix build", {{"type", "codex"}})},
                           {row("g2t0", "  Fix build", {{"res", "file:///c"}})});
  EXPECT_EQ(resolve_sid_in(rows, "s1"), (SidLookup{"g0t0", "Fixing", {"Fix build", "  Fix build"}}));
  EXPECT_NE(log_text().find("[ai-threads] sid s1 resolves to tab g0t0 'Fix build ' (contested by 2 tabs)"),
            std::string::npos)
      << log_text();
  // Exact letter case here, unlike the binding gate.
  EXPECT_EQ(resolve_sid_in(rows, "S1"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SidBinding>(gate_sid_binding(rows, {"S1"})));
}

TEST_F(SidLookupTest, ProofsSettleTheContest) {
  ai_threads_resumed_tab_set("file:///pinned", ResumePin{"codex", "s1"});
  ai_threads_resumed_tab_set("file:///other-pin", ResumePin{"claude", "s9"});
  const json twin = row("g1t0", "Same");
  struct Case {
    const char* name;
    json found;
    std::vector<std::string> claimants;
  };
  for (const Case& c : std::vector<Case>{
           {"no proof", row("g0t0", "Same", {{"sid", "s1"}, {"res", "file:///x"}}), {"Same", "Same"}},
           {"sid source", row("g0t0", "Same", {{"sid", "s1"}, {"sid_source", "transcript"}}), {}},
           {"res is the sid", row("g0t0", "Same", {{"sid", "s1"}, {"res", "s1"}}), {}},
           {"resume pin, kind not compared", row("g0t0", "Same", {{"sid", "s1"}, {"res", "file:///pinned"}}), {}},
           {"pin for another sid",
            row("g0t0", "Same", {{"sid", "s1"}, {"res", "file:///other-pin"}}),
            {"Same", "Same"}},
           {"blank label", row("g0t0", " ", {{"sid", "s1"}}), {}},
           {"census's own claimants win",
            row("g0t0", "Same", {{"sid", "s1"}, {"sid_source", "x"}, {"sid_contested", json::array({"A", "B"})}}),
            {"A", "B"}},
       }) {
    const auto found = resolve_sid_in(census({c.found, twin}), "s1");
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->claimants, c.claimants) << c.name;
  }
}

TEST_F(SidLookupTest, RowWithoutTidGivesNothingButIsLogged) {
  EXPECT_EQ(resolve_sid_in(census({json{{"sid", "s1"}, {"label", "Lost"}}}), "s1"), std::nullopt);
  EXPECT_NE(log_text().find("sid s1 resolves to tab ? 'Lost' ("), std::string::npos) << log_text();
  EXPECT_EQ(resolve_sid_in(json{{"ok", false}}, "s1"), std::nullopt);
}

TEST_F(SidLookupTest, ReplacedSidsFormOneFamily) {
  const json rows = census({row("g0t0", "Old", {{"sid", "A"}, {"sid_source", "x"}})});
  note_sid_replaced("A", "B");
  note_sid_replaced("A", "B");
  note_sid_replaced("B", "B");
  note_sid_replaced("", "B");
  note_sid_replaced("A", "");
  EXPECT_EQ(sid_aliases_snapshot(), (SidAliasMap{{"B", {"A"}}}));
  EXPECT_EQ(resolve_sid_with_aliases(rows, "B"), (SidLookup{"g0t0", "Old", {}}));
  EXPECT_EQ(sid_alias_family("A"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(sid_alias_family("B"), (std::vector<std::string>{"B", "A"}));
  // One step each way: C replaced B, so A's family holds B but not C.
  note_sid_replaced("B", "C");
  EXPECT_EQ(sid_alias_family("A"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(sid_alias_family("B"), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(resolve_sid_with_aliases(rows, "C"), std::nullopt);
  // The most recently recorded older sid is tried first.
  note_sid_replaced("X", "D");
  note_sid_replaced("A", "D");
  const json both = census({row("g0t0", "Old", {{"sid", "A"}, {"sid_source", "x"}}), row("g0t1", "X", {{"sid", "X"}})});
  EXPECT_EQ(resolve_sid_with_aliases(both, "D")->tid, "g0t0");
}

TEST_F(SidLookupTest, TheAliasMapHoldsAtMost64Keys) {
  for (int i = 0; i < 64; ++i) note_sid_replaced(fmt::format("old{}", i), fmt::format("new{:02}", i));
  ASSERT_EQ(sid_aliases_snapshot().size(), 64u);
  note_sid_replaced("old-x", "new00");  // an existing key removes nothing
  EXPECT_EQ(sid_aliases_snapshot().size(), 64u);
  EXPECT_EQ(sid_aliases_snapshot().at("new00"), (std::vector<std::string>{"old0", "old-x"}));
  note_sid_replaced("old-y", "new64");
  const SidAliasMap after = sid_aliases_snapshot();
  EXPECT_EQ(after.size(), 64u);
  EXPECT_TRUE(after.contains("new64"));
  EXPECT_FALSE(after.contains("new00"));  // the first key in the map's order made room
}

TEST_F(SidLookupTest, ResumeFindsEveryTabShowingTheSid) {
  const json rows = census({row("g0t0", "A", {{"sid", "s"}}), row("g0t1", "B", {{"sid", "S"}})},
                           {json{{"sid", "s"}, {"sid_contested", json::array({"x"})}},
                            row("g2t1", "C", {{"sid", "s"}, {"sid_contested", json::array()}})});
  EXPECT_EQ(resume_claimants(rows, "s"),
            (std::vector<ResumeClaimant>{{"g0t0", "A", false}, {"", "", true}, {"g2t1", "C", false}}));
}

}  // namespace
}  // namespace td::ai
