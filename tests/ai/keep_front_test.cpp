// The front-tab keeper: reading /tabs rows, the restore plan and the wrapper around a delivery,
// as tables over the stand-in extension's tab lists and the workbench's answers to the focus's
// clicks on the frame bus.

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/jobs/run_prompt.h"
#include "ai/jobs/tab_shapes.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "net/loopback_test_support.h"
#include "support/gate_cases.h"
#include "support/scripted_frame_bus.h"
#include "support/test_clock.h"
#include "tab_clicks.h"
#include "webview/eval/cdp_gate.h"
#include "workspace/extension_standin.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Rows = std::vector<TabRow>;
using Strings = std::vector<std::string>;

TabRow row(std::int64_t g, std::int64_t t, std::string key, bool active = false, bool active_group = false) {
  return TabRow{g, t, std::move(key), active, active_group};
}

TEST(KeepFrontRows, FromTheTabsAnswer) {
  // A missing, mistyped or empty list gives no rows rather than an error.
  EXPECT_TRUE(rows_from(json::object()).empty());
  EXPECT_TRUE(rows_from({{"tabs", "x"}}).empty());
  EXPECT_TRUE(rows_from({{"tabs", json::array()}}).empty());
  // Three of these seven rows survive. A row needs both indexes as whole numbers, so 1.5, the text
  // "1" and a missing index drop it, while -1 passes. The other members fall back instead: the key
  // 5 becomes an empty key, and "true" and 1 do not count as true.
  const json answer = {{"tabs",
                        {{{"groupIndex", 0}, {"tabIndex", 1}, {"key", "a"}, {"active", true}, {"isActiveGroup", true}},
                         {{"groupIndex", 1.5}, {"tabIndex", 0}, {"key", "dropped"}},
                         {{"groupIndex", "1"}, {"tabIndex", 0}, {"key", "dropped"}},
                         {{"groupIndex", 1}, {"key", "dropped"}},
                         "not a row",
                         {{"groupIndex", 1}, {"tabIndex", 2}, {"key", 5}, {"active", "true"}, {"isActiveGroup", 1}},
                         {{"groupIndex", -1}, {"tabIndex", 0}}}}};
  EXPECT_EQ(rows_from(answer), (Rows{row(0, 1, "a", true, true), row(1, 2, ""), row(-1, 0, "")}));
}

TEST(KeepFrontPlan, BringsBackWhatWasInFront) {
  struct Case {
    const char* name;
    Rows before;
    Rows after;
    // Names the tabs to focus, in order, by their positions after the delivery, since that is
    // where they have to be clicked.
    Strings plan;
  };
  // The front tab of a group is looked up again by its key. In the tie case k sat at index 2 and
  // now appears at 1 and 3, each one step away, so the first listed wins. In the last case group 1
  // is handled before group 0: focusing a tab also moves the focus to its group, so the group that
  // had it must come last.
  const std::vector<Case> cases = {
      {"nothing changed", {row(0, 0, "a", true, true), row(0, 1, "b")}, {row(0, 0, "a", true, true), row(0, 1, "b")},
       {}},
      {"a new tab in front of the focused group",
       {row(0, 0, "a", true, true), row(0, 1, "b")},
       {row(0, 0, "a"), row(0, 1, "b"), row(0, 2, "new", true, true)},
       {"g0t0"}},
      {"the old front moved from 2 to 3",
       {row(0, 0, "a"), row(0, 1, "b"), row(0, 2, "c", true, true)},
       {row(0, 0, "new", true, true), row(0, 1, "a"), row(0, 2, "b"), row(0, 3, "c")},
       {"g0t3"}},
      {"the nearest of two equal keys, the first on a tie",
       {row(0, 2, "k", true, true), row(0, 0, "x"), row(0, 1, "y")},
       {row(0, 1, "k"), row(0, 3, "k"), row(0, 0, "new", true, true), row(0, 2, "z")},
       {"g0t1"}},
      {"an empty key by index while the count holds",
       {row(0, 0, ""), row(0, 1, "", true, true)},
       {row(0, 0, "", true, true), row(0, 1, "")},
       {"g0t1"}},
      {"an empty key is lost when the count changed",
       {row(0, 0, ""), row(0, 1, "", true, true)},
       {row(0, 0, "", true, true), row(0, 1, ""), row(0, 2, "")},
       {}},
      {"only the focus moved",
       {row(0, 0, "a", true, true), row(1, 0, "b", true)},
       {row(0, 0, "a", true), row(1, 0, "b", true, true)},
       {"g0t0"}},
      {"two groups changed: the focused one comes last",
       {row(0, 0, "a", true, true), row(0, 1, "n"), row(1, 0, "b", true), row(1, 1, "m")},
       {row(0, 0, "a"), row(0, 1, "n", true), row(1, 0, "b"), row(1, 1, "m", true, true)},
       {"g1t0", "g0t0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_plan(c.before, c.after), c.plan);
  }
}

// The tab list comes over real HTTP from the stand-in editor extension; the delivery changes
// what it lists, as a delivery that opens or moves tabs would. The stand-in has no reveal, so each
// focus clicks its tab in the workbench, which answers as the case says.
class KeepFrontTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    // No page search goes past the frame bus.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = workspace::testing::free_port();
    // The ports are replaced as a whole, so the change is made on a copy of the current ones and
    // the others keep their values.
    base::set_runtime_ports(ports);
  }

  // What GET /tabs answers from now on: the rows, or a failure when none.
  void list(const std::optional<Rows>& rows) {
    if (!rows) {
      ext_->behave("/tabs", {{"status", 500}, {"body", R"({"ok":false})"}});
      return;
    }
    // Takes back a failure set by an earlier call; otherwise the rows posted below would not be
    // what /tabs answers.
    ext_->behave("/tabs");
    json tabs = json::array();
    for (const auto& r : *rows) {
      // These are the member names that rows_from reads, so what is posted here comes back as the
      // same rows.
      tabs.push_back({{"groupIndex", r.group_index}, {"tabIndex", r.tab_index}, {"key", r.key}, {"active", r.active},
                      {"isActiveGroup", r.active_group}});
    }
    const auto peers = workspace::testing::TestMachine::shared().peers();
    const auto answer = workspace::extension_exchange(*peers, workspace::ExtensionExchange{
        .method = "POST", .port = ext_->port(), .path = "/__standin/tabs", .json_body = json{{"tabs", tabs}}.dump(),
        .total_limit = std::chrono::milliseconds(5000)});
    // A fatal assertion needs a function returning void and leaves just that function. On a
    // failure the calling run goes on, and its own checks fail later.
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
  }
  std::size_t reads() const { return ext_->requests_to("/tabs").size(); }
  // The log is the workspace environment's; a line is written before the run's answer.
  bool logged(const std::string& line) const {
    return workspace::testing::read_file(env_.log_path()).find(line) != std::string::npos;
  }

  // The first reading is listed before the run, the second by the delivery.
  json run(bool keep, json delivered, std::vector<std::optional<Rows>> readings = {}, webview::GateContext gate = {}) {
    // Must happen before the run starts, because the keeper takes its first reading ahead of the
    // delivery.
    if (!readings.empty()) list(readings[0]);
    // A coroutine lambda finds its captures in the closure, not in its own frame, so the closure
    // is a named local that lives until the result is in. It captures copies of the answer and the
    // readings.
    auto delivery = [this, delivered, readings]() -> boost::asio::awaitable<json> {
      ++*deliveries_;
      // Changing the list inside the delivery places the change between the two readings. With a
      // single reading given, the delivery leaves the list alone.
      if (readings.size() > 1) list(readings[1]);
      co_return delivered;
    };
    // The run goes on the task executor while this thread blocks on the future, so the bus
    // callback below can be called from another thread than the test's.
    auto f = boost::asio::co_spawn(base::task_executor(), keep_front(keep, delivery, clock_, actions_, frames_, process_extension_client(), gate), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }

  struct Fakes {
    // Guards the members below, which the test resets while the callback may append to them from
    // the run's thread.
    std::mutex mutex;
    std::vector<json> focus_answers;
    Strings focused;
    std::vector<bool> permit_free;  // whether the page-access permit was free at each click
  };
  workspace::testing::StandIn* ext_ = nullptr;
  // Declared before workbench_, whose initializer copies this pointer; members are initialised in
  // declaration order.
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  // The editor's settling passes at once.
  test::TestClock clock_;
  // Where the restore's focuses are noted.
  TabActions actions_;
  std::shared_ptr<std::atomic<int>> deliveries_ = std::make_shared<std::atomic<int>>(0);
  // The restore clicks over the scripted workbench.
  const webview::FrameBus frames_ = test::ScriptedFrameBus::bus();
  test::ScriptedFrameBus workbench_{[f = fakes_](const std::string& script) -> std::vector<webview::FrameEval> {
    const auto click = testing::tab_click_of(script);
    // A script that is not a tab click gets no frame in reply, as if no page had answered.
    if (!click) return {};
    std::lock_guard lock(f->mutex);
    // The number of clicks so far selects the answer, so it has to be read before this click is
    // recorded. With two answers listed, the first click gets index 0, the second index 1, and a
    // third would get the plain ok.
    const json answer = f->focused.size() < f->focus_answers.size() ? f->focus_answers[f->focused.size()]
                                                                   : json({{"ok", true}});
    f->focused.push_back(click->tid());
    // Sampled while the click is being handled, the one moment that shows whether the focus runs
    // with the permit taken.
    f->permit_free.push_back(webview::cdp_gate_permit_free());
    return {testing::ClaudeEditorFrames::at_code_server().workbench(answer.dump())};
  }};
};

TEST_F(KeepFrontTest, WithoutKeepTheDeliveryRunsAlone) {
  EXPECT_EQ(run(false, {{"ok", true}}), json({{"ok", true}}));
  // Without keep the tab list is not even read, so a slow or broken extension cannot hold up such
  // a delivery.
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(*deliveries_, 1);
}

TEST_F(KeepFrontTest, ReportsWhatItRestored) {
  // Both groups change their front tab, so the plan has two steps: g1t0 first, then g0t0 for the
  // group that had the focus.
  const Rows before = {row(0, 0, "a", true, true), row(1, 0, "b", true)};
  const Rows after = {row(0, 0, "a"), row(0, 1, "x", true, true), row(1, 0, "b"), row(1, 1, "y", true)};
  struct Case {
    const char* name;
    std::vector<std::optional<Rows>> readings;
    std::vector<json> focus_answers;
    json report;
    Strings focused;
  };
  // The report's ok needs each focus to answer with a boolean true, so the text "yes" counts as a
  // failure. A failed focus does not stop the ones after it. When a reading fails, the report
  // holds an error in place of the list of tabs.
  const std::vector<Case> cases = {
      {"an empty plan", {before, before}, {}, {{"ok", true}, {"revealed", json::array()}, {"unchanged", true}}, {}},
      {"the second focus fails",
       {before, after},
       {{{"ok", true}}, {{"ok", false}}},
       {{"ok", false},
        {"revealed", {{{"tid", "g1t0"}, {"ok", true}}, {{"tid", "g0t0"}, {"ok", false}}}},
        {"unchanged", false}},
       {"g1t0", "g0t0"}},
      {"a focus answer without a boolean ok",
       {before, after},
       {{{"ok", "yes"}}, {{"ok", true}}},
       {{"ok", false},
        {"revealed", {{{"tid", "g1t0"}, {"ok", false}}, {{"tid", "g0t0"}, {"ok", true}}}},
        {"unchanged", false}},
       {"g1t0", "g0t0"}},
      {"no list before",
       {std::nullopt},
       {},
       {{"ok", false},
        {"error", "the editor's tab list did not answer before the delivery, so there was nothing to restore to"}},
       {}},
      {"no list after",
       {before, std::nullopt},
       {},
       {{"ok", false}, {"error", "the editor's tab list did not answer after the delivery"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fakes_->mutex);
      fakes_->focus_answers = c.focus_answers;
      // The click count selects the answer, so each case has to start again from zero.
      fakes_->focused.clear();
    }
    const int delivered = *deliveries_;
    const std::size_t read_before = reads();
    const json answer = run(true, {{"ok", true}, {"focus_restored", "replaced"}}, c.readings);
    // A failed first reading is not followed by a second, since there would be nothing to compare
    // it with. The delivery runs all the same, as the next check shows.
    EXPECT_EQ(reads() - read_before, c.readings.size());
    EXPECT_EQ(*deliveries_, delivered + 1);
    // The report replaces the focus_restored member that the delivery put there itself. The
    // delivery's own ok stays true even where the restore failed.
    EXPECT_EQ(answer, json({{"ok", true}, {"focus_restored", c.report}}));
    EXPECT_EQ(fakes_->focused, c.focused);
  }
  EXPECT_TRUE(logged("[ai-threads] focus:false restored the front tabs: []"));
  // In both cases with this plan one of the two focuses fails, so the line names the tabs that
  // were tried, not those that came to the front.
  EXPECT_TRUE(logged("[ai-threads] focus:false restored the front tabs: [\"g1t0\", \"g0t0\"]"));

  // An answer that is not an object comes back unchanged.
  EXPECT_EQ(run(true, "text", {before, before}), json("text"));
}

// The restoring focus runs under the run's gate: a run that holds it is not given a second permit
// (the permit stays free while the tabs are clicked); a run without one takes it for each focus.
TEST_F(KeepFrontTest, TheFocusRunsUnderTheRunsGate) {
  const Rows before = {row(0, 0, "a", true, true), row(1, 0, "b", true)};
  const Rows after = {row(0, 0, "a"), row(0, 1, "x", true, true), row(1, 0, "b"), row(1, 1, "y", true)};
  for (const test::GateCase& c : test::kGateCases) {
    SCOPED_TRACE(c.name);
    {
      // The block releases the mutex before the run starts. The click callback takes the same
      // mutex, so holding it across the run would block both sides.
      std::lock_guard lock(fakes_->mutex);
      fakes_->focus_answers.clear();
      fakes_->focused.clear();
      fakes_->permit_free.clear();
    }
    const json answer = run(true, {{"ok", true}}, {before, after}, c.gate);
    EXPECT_EQ(answer["focus_restored"]["ok"], true);
    std::lock_guard lock(fakes_->mutex);
    EXPECT_EQ(fakes_->focused, (Strings{"g1t0", "g0t0"}));
    // With no clicks recorded, the loop below would pass without having checked anything.
    ASSERT_FALSE(fakes_->permit_free.empty());
    for (const bool free : fakes_->permit_free) EXPECT_EQ(free, c.permit_free_inside);
  }
  // After the last run the permit is free again, whether the run or its focuses held it.
  EXPECT_TRUE(webview::cdp_gate_permit_free());
}

TEST(TabShapes, SignatureAndTree) {
  struct Case {
    const char* name;
    std::string shape;
    std::string expected;
  };
  // The title comes from ai_title where that member exists, so g0t0 does not show its label
  // Claude; g2t0 has none and uses its label. The row with a number as tid stays as a bare "=",
  // and the group whose threads are not a list adds nothing.
  const json tree = {{"groups",
                      {{{"threads",
                         {{{"tid", "g0t0"}, {"label", "Claude"}, {"ai_title", ""}},
                          {{"tid", "g2t0"}, {"label", "b"}},
                          {{"tid", "g10t0"}, {"label", "x"}, {"ai_title", "Fix it"}},
                          {{"tid", 3}, {"label", 4}}}}},
                       {{"threads", "no"}}}}};
  // Entries are sorted as text, not by number, so g10t0 comes before g2t0. In an unclassified tab
  // an index of -1 or 1.5 counts as 0 and a label that is not text becomes empty, which gives the
  // entry "g0t0=".
  const std::vector<Case> cases = {
      {"empty signature", ai_threads_shape_from_sig(""), ""},
      {"unparsable signature", ai_threads_shape_from_sig("{groups"), ""},
      {"threads and unclassified tabs",
       ai_threads_shape_from_sig(R"({"groups":[{"threads":[{"tid":"g2t0","label":"b"},{"tid":"g10t0","label":"a"}]}],
          "unclassified":[{"group":0,"tab":1,"label":"file.txt"},{"group":-1,"tab":1.5,"label":7},{"label":"b","tab":2,"group":2}]})"),
       "g0t0=|g0t1=file.txt|g10t0=a|g2t0=b|g2t2=b"},
      {"duplicates stay", ai_threads_shape_from_sig(R"({"groups":[{"threads":[{"tid":"g0t0","label":"a"},{"tid":"g0t0","label":"a"}]}]})"),
       "g0t0=a|g0t0=a"},
      {"tree without groups", ai_threads_shape_from_tree({{"threads", json::array()}}), ""},
      {"tree names", ai_threads_shape_from_tree(tree), "=|g0t0=|g10t0=Fix it|g2t0=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shape, c.expected);
  }
}

}  // namespace
}  // namespace td::ai
