// The pane memory report: pane records from the frames' probe answers, the warning rule, and
// GET /panes/memory over real HTTP.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/chat_contexts.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "diagnostics/ops/pane_memory.h"
#include "support/editor_frames_bus.h"
#include "support/run_on_tasks.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;

// A null limit leaves the member out altogether, which differs from sending 0. The parameter is
// json and not an integer so that the cases can pass fractions and negative numbers.
json probe(std::uint64_t used, json limit, std::string url = "https://pane/") {
  json answer{{"td_pane_mem", true}, {"url", url}, {"title", "T"}, {"used", used}, {"canvases", 2}};
  if (!limit.is_null()) answer["limit"] = limit;
  return answer;
}

// With a limit of 100 MiB the used MiB equal the percentage, so 84 and 85 sit on either side of
// the threshold, and 85 itself already warns. A limit that is unusable gives 0 percent, so such a
// pane never warns however much it uses.
TEST(PaneMemory, RecordsAndTheHeapRule) {
  const std::uint64_t mib = 1 << 20;
  const struct {
    std::string what;
    std::vector<json> answers;
    bool warn;
    std::vector<std::uint64_t> pcts;
  } cases[] = {
      {"84 % warns not", {probe(84 * mib, 100 * mib)}, false, {84}},
      {"85 % warns", {probe(85 * mib, 100 * mib)}, true, {85}},
      {"no limit gives 0", {probe(90 * mib, nullptr), probe(90 * mib, 0)}, false, {0, 0}},
      {"a fraction, a whole number written with a fraction part or a negative limit counts as 0",
       {probe(90 * mib, 1.5), probe(90 * mib, 100.0 * mib), probe(90 * mib, -4)},
       false,
       {0, 0, 0}},
      {"unmarked answers add nothing",
       {json{{"used", 1}}, json{{"td_pane_mem", "true"}, {"used", 5}}, json("text"), json{{"td_pane_mem", 1}}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    // No processes are passed and none are asked for, which leaves the heap rule as the only
    // possible source of a warning.
    const json report = pane_memory_report_from(c.answers, {}, false);
    EXPECT_EQ(report["warn"], c.warn) << c.what;
    EXPECT_EQ(report["warnBecause"], c.warn ? "a pane's JS heap is near its ceiling" : "") << c.what;
    // The size is asserted first because the loop indexes the panes by the expected percentages.
    ASSERT_EQ(report["panes"].size(), c.pcts.size()) << c.what;
    for (std::size_t i = 0; i < c.pcts.size(); ++i) EXPECT_EQ(report["panes"][i]["pct"], c.pcts[i]) << c.what;
  }
  const json small = pane_memory_report_from({probe(mib - 1, 4 * mib), probe(mib, 0)}, {}, false);
  // Heaviest first: the pane of exactly 1 MiB, then the one a byte short of it.
  EXPECT_EQ(small["panes"][0]["jsHeapMB"], 1);
  // Sizes are cut down to whole MiB and not rounded: 1048575 bytes give 0, while 1048576 give 1.
  EXPECT_EQ(small["panes"][1]["jsHeapMB"], 0);
  EXPECT_EQ(small["panes"][0]["jsHeapLimitMB"], 0);
  EXPECT_EQ(small["panes"][1]["jsHeapLimitMB"], 4);
  EXPECT_EQ(small["panes"][0]["canvases"], 2);
}

TEST(PaneMemory, HeaviestFirstAndEqualOnesInTheirOrder) {
  const std::uint64_t mib = 1 << 20;
  // Pane d uses 5 bytes more than a and c, yet it comes last. The order compares whole MiB, where
  // all three are 3, and the sort is stable, so equal panes keep the order in which they answered.
  const json report = pane_memory_report_from(
      {probe(3 * mib, 0, "a"), probe(9 * mib, 0, "b"), probe(3 * mib, 0, "c"), probe(3 * mib + 5, 0, "d")}, {}, false);
  std::vector<std::string> order;
  for (const json& pane : report["panes"]) order.push_back(pane["url"]);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST(PaneMemory, ProcessesOnlyWhenAskedAndNoStallIsEverRecorded) {
  const std::vector<RendererProcess> processes{{10, 950ull << 20, "renderer"}, {11, 3500ull << 20, "gpu"}};
  // The processes are handed over but not asked for, so both the list and the total must stay
  // empty.
  const json without = pane_memory_report_from({}, processes, false);
  EXPECT_EQ(without["processes"], json::array());
  EXPECT_EQ(without["totalWebviewMB"], 0);
  const json with = pane_memory_report_from({}, processes, true);
  EXPECT_EQ(with["processes"][0], (json{{"mb", 950}, {"pid", 10}, {"type", "renderer"}}));
  // Only processes of type "renderer" compete for this figure, so the 3500 MiB of the gpu process
  // do not count.
  EXPECT_EQ(with["biggestRendererMB"], 950);
  // The total takes in every type: 950 + 3500 = 4450. That is above the 4000 the route reports as
  // totalWarnMB, and the report still does not warn.
  EXPECT_EQ(with["totalWebviewMB"], 4450);
  // A large renderer warns only together with a stall, and nothing records one.
  EXPECT_EQ(with["warn"], false);
  EXPECT_EQ(with["uiThreadStalledRecently"], false);
}

TEST(PaneMemory, RouteAnswersTheReportOfEveryFrame) {
  // The harness is created before the route is installed, and the requests below go through it.
  test::DispatchHarness harness;
  // The report reads the frames of the bus it was handed: none answer until the test scripts them.
  PaneMemory pane{test::EditorFramesBus::bus()};
  install_pane_memory_route(pane);
  const json answer = harness.get("/panes/memory").json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["panes"], json::array());
  EXPECT_EQ(answer["warn"], false);
  EXPECT_EQ(answer["warnBecause"], "");
  EXPECT_EQ(answer["thresholds"],
            (json{{"heapWarnPct", 85}, {"rendererWarnMB", 900}, {"stallWindowSecs", 300}, {"totalWarnMB", 4000}}));
  EXPECT_EQ(answer["_hints"]["related"], (json{"/panes/reload-errors", "/wake/status"}));

  // The frames' answers go through the collection; the query asks for processes.
  const std::uint64_t mib = 1 << 20;
  // Two kinds of script reach the frames. The one that looks for workbench iframes gets no answer
  // here; any other must be the memory probe, recognised by its marker, and gets a single pane at
  // 90 percent.
  test::EditorFramesBus frames([mib](const std::string& js) -> std::vector<json> {
    if (js == ai::workbench_iframes_script()) return {};
    EXPECT_NE(js.find("td_pane_mem"), std::string::npos);
    return {probe(90 * mib, 100 * mib)};
  });
  // Both spellings of the query are accepted, also when the parameter is not the first. The
  // warning comes from the heap rule, 90 being above 85, and does not depend on the machine's real
  // processes.
  for (const std::string query : {"?processes=10", "?x=1&full=1"}) {
    const json heavy = harness.get("/panes/memory" + query).json();
    EXPECT_EQ(heavy["warn"], true) << query;
    EXPECT_EQ(heavy["panes"].size(), 1u) << query;
  }
}

}  // namespace
}  // namespace td::diagnostics
