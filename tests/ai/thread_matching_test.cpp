// The run-prompt selection rules over census answers, tab rows and session rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inject/evidence.h"
#include "ai/jobs/thread_matching.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Set = std::set<std::string>;

const json kCensus = json::parse(R"({"groups":[
  {"threads":[{"tid":"g0t0","type":"claude","sid":"s1"},
              {"tid":"g0t1","type":"Claude","sid":""},
              {"type":"claude","sid":"s3"},
              {"tid":"g0t3","sid":"s4"}]},
  {"threads":"not a list"},
  {"threads":[{"tid":"g2t0","type":"codex","sid":"s5"},{"tid":7,"type":"codex","sid":"s6"}]},
  "odd"]})");

// A census whose second group holds a thread without a session.
const json kTwoGroups = json::parse(R"({"groups":[{"threads":[{"tid":"g0t0","sid":"a","type":"claude"},
    {"tid":"g0t1","sid":"","type":"codex"}]},{"threads":[{"tid":"g1t0","type":"codex"}]}]})");

TEST(ThreadMatching, SessionTidsNeedATidAndANonEmptySid) {
  EXPECT_EQ(session_tids(kCensus), (Set{"g0t0", "g0t3", "g2t0"}));
  EXPECT_EQ(session_tids(kTwoGroups), Set{"g0t0"});
  EXPECT_EQ(session_tids(std::nullopt), Set{});
  EXPECT_EQ(session_tids(json{{"groups", 3}}), Set{});
}

TEST(ThreadMatching, KindTidsMatchTheKindExactly) {
  EXPECT_EQ(kind_tids(kCensus, "claude"), Set{"g0t0"});
  EXPECT_EQ(kind_tids(kCensus, "codex"), Set{"g2t0"});
  EXPECT_EQ(kind_tids(kTwoGroups, "codex"), (Set{"g0t1", "g1t0"}));
  EXPECT_EQ(kind_tids(kCensus, "kimi"), Set{});
  EXPECT_EQ(kind_tids(std::nullopt, "claude"), std::nullopt);
}

TEST(ThreadMatching, KindResourcesTakeTextResourcesOnly) {
  EXPECT_EQ(kind_resources({json{{"resource", "a"}}, json{{"resource", 1}}, json::object(), json{{"resource", "a"}}}),
            Set{"a"});
  EXPECT_EQ(kind_resources({json{{"groupIndex", 0}}}), Set{});
}

TEST(ThreadMatching, RowAtTidReadsOddIndicesAsZero) {
  EXPECT_EQ(row_thread_id(json::object({{"groupIndex", 1}})), "g1t0");
  EXPECT_EQ(row_thread_id(json::object({{"groupIndex", -1}, {"tabIndex", 3u}})), "g0t3");
  EXPECT_EQ(row_thread_id(json::object({{"groupIndex", "2"}, {"tabIndex", 1.5}})), "g0t0");
  EXPECT_EQ(row_thread_id(json("no row")), "g0t0");

  const std::vector<json> rows = {
      json{{"groupIndex", 1}, {"tabIndex", 2}, {"resource", "r12"}},
      json{{"groupIndex", -1}, {"tabIndex", 1.5}, {"resource", "odd"}},
      json{{"resource", "bare"}},
      json{{"groupIndex", 1}, {"tabIndex", 2}, {"resource", "second"}},
  };
  struct Case {
    std::string tid;
    std::optional<std::string> resource;
  } cases[] = {{"g1t2", "r12"}, {"g0t0", "odd"}, {"g3t0", std::nullopt}, {"g01t2", std::nullopt}};
  for (const auto& c : cases) {
    const auto row = row_at_tid(rows, c.tid);
    EXPECT_EQ(row ? std::optional<std::string>((*row)["resource"]) : std::nullopt, c.resource) << c.tid;
  }
  EXPECT_EQ(row_at_tid({json{{"resource", "bare"}}}, "g0t0").value()["resource"], "bare");
}

TEST(ThreadMatching, HitsTakeTheFirstSessionRowsTitle) {
  const std::vector<json> sessions = {json{{"jsonl", "/a.jsonl"}}, json{{"jsonl", "/a.jsonl"}, {"title", "later"}},
                                      json{{"jsonl", "/b.jsonl"}, {"title", "Bee"}}};
  EXPECT_EQ(json(hits_with_titles({"/b.jsonl", "/a.jsonl", "/c.jsonl"}, sessions)),
            json::parse(R"([{"jsonl":"/b.jsonl","title":"Bee"},{"jsonl":"/a.jsonl","title":null},
                            {"jsonl":"/c.jsonl","title":null}])"));
  // A row without a title keeps its element with title null.
  EXPECT_EQ(json(hits_with_titles({"/c.jsonl"}, {json{{"jsonl", "/c.jsonl"}}}))[0]["title"], nullptr);
}

}  // namespace
}  // namespace td::ai
