// Claude tab housekeeping over a scripted editor: tab activation (position, label, several
// groups, confirmation, the conversation frame of the active tab), the group layout, the
// scratch-tab reaper and the empty-group sweep; then the /claude/tabs routes over real HTTP.

#include "ai/claude/claude_tab_actions.h"

#include <deque>
#include <map>
#include <set>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "webview/webview_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

json tab(std::int64_t index, std::string label, bool active = false) {
  return {{"index", index}, {"label", std::move(label)}, {"active", active}, {"dirty", false}};
}
json listing(json tabs) { return {{"ok", true}, {"count", tabs.size()}, {"tabs", std::move(tabs)}}; }

std::string layout(std::initializer_list<std::pair<bool, bool>> groups) {  // (empty, active) per group
  json rows = json::array();
  for (const auto& [empty, active] : groups) rows.push_back({{"i", rows.size()}, {"empty", empty}, {"active", active}});
  return json{{"ok", true}, {"groups", rows}}.dump();
}

// A scripted editor: page answers by script, commands recorded (and failed on request), tab bar
// reads answered in turn (the last again once they run out), waits recorded.
struct Editor {
  std::map<std::string, std::deque<std::optional<std::string>>> answers;  // by script
  std::deque<json> tab_reads;
  json last_tab_read = listing(json::array());
  std::vector<ConversationFrame> frames;
  std::string active_webview;
  std::set<std::string> failing;
  std::vector<std::string> commands;
  std::vector<std::string> scripts;
  std::vector<std::chrono::milliseconds> waits;
  int tab_reads_made = 0;

  std::optional<std::string> answer(const std::string& script) {
    scripts.push_back(script);
    auto& queue = answers[script];
    if (queue.empty()) return std::nullopt;
    auto value = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return value;
  }
};

base::ScopedInstall<ClaudeTabSteps> scripted(std::shared_ptr<Editor> e) {
  ClaudeTabSteps steps;
  steps.find_ok = [e](std::string script) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return e->answer(script);
  };
  steps.command = [e](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    e->commands.push_back(command);
    if (e->failing.contains(command)) co_return std::unexpected("velk-vscode did not answer /command within 8s");
    co_return std::string("{\"ok\":true}");
  };
  steps.list_tabs = [e]() -> boost::asio::awaitable<json> {
    ++e->tab_reads_made;
    if (!e->tab_reads.empty()) {
      e->last_tab_read = e->tab_reads.front();
      e->tab_reads.pop_front();
    }
    co_return e->last_tab_read;
  };
  steps.conversation_frames = [e]() -> boost::asio::awaitable<std::vector<ConversationFrame>> { co_return e->frames; };
  steps.active_webview = [e]() -> boost::asio::awaitable<std::string> { co_return e->active_webview; };
  steps.wait = [e](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    e->waits.push_back(d);
    co_return;
  };
  return {claude_tab_steps(), std::move(steps)};
}

const std::string kGroups(editor_groups_script());
const std::string kCounts(tab_group_counts_script());

TEST(ClaudeActivateTab, ResolvesThePositionAndRefusesOutOfRange) {
  const json tabs = listing({tab(0, "notes.md"), tab(1, "Claude Code"), tab(2, "Claude Code - review"),
                             tab(3, "weird", false)});
  json odd = tabs;
  odd["tabs"][3]["label"] = "Odd Claude";
  odd["tabs"][3]["index"] = "3";
  struct Case {
    const char* name;
    std::optional<std::int64_t> index;
    std::optional<std::string> label;
    json listing;
    json index_answer;
    std::string command;  // "" for a range failure
  };
  const Case cases[] = {
      {"position 8 opens the ninth", 8, std::nullopt, tabs, 8, "workbench.action.openEditorAtIndex9"},
      {"position 0", 0, std::nullopt, tabs, 0, "workbench.action.openEditorAtIndex1"},
      {"position 9", 9, std::nullopt, tabs, 9, ""},
      {"negative", -3, std::nullopt, tabs, -3, ""},
      {"the index wins over a label", 2, "notes", tabs, 2, "workbench.action.openEditorAtIndex3"},
      {"first label in strip order", std::nullopt, "Claude Code", tabs, 1, "workbench.action.openEditorAtIndex2"},
      {"case counts", std::nullopt, "claude", tabs, -1, ""},
      {"no such label", std::nullopt, "zzz", tabs, -1, ""},
      {"neither", std::nullopt, std::nullopt, tabs, -1, ""},
      {"an index that is no integer", std::nullopt, "Odd", odd, -1, ""},
      {"an unreadable tab bar", std::nullopt, "notes", json{{"ok", false}, {"error", "x"}}, -1, ""},
  };
  for (const Case& c : cases) {
    auto e = std::make_shared<Editor>();
    e->tab_reads = {c.listing};
    const auto installed = scripted(e);
    const json answer = run_async(claude_activate_tab(c.index, c.label));
    EXPECT_EQ(answer["index"], c.index_answer) << c.name;
    if (c.command.empty()) {
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", kTabRangeError}, {"index", c.index_answer}})) << c.name;
      EXPECT_TRUE(e->commands.empty()) << c.name;
    } else {
      EXPECT_EQ(answer["ok"], true) << c.name;
      EXPECT_EQ(answer["command"], c.command) << c.name;
      EXPECT_EQ(e->commands.front(), c.command) << c.name;
      EXPECT_EQ(e->commands.at(1), "workbench.action.focusActiveEditorGroup") << c.name;
    }
  }
}

TEST(ClaudeActivateTab, WithSeveralGroupsFocusesTheTabsGroupAndOpensTheIndexWithinIt) {
  struct Case {
    const char* name;
    std::optional<std::string> counts;
    std::int64_t position;
    std::vector<std::string> commands;
    json answer_index;
  };
  const Case cases[] = {
      {"second group", R"({"ok":true,"counts":[3,2]})", 4,
       {"workbench.action.focusSecondEditorGroup", "workbench.action.openEditorAtIndex2",
        "workbench.action.focusActiveEditorGroup"},
       4},
      {"first group", R"({"ok":true,"counts":[3,2]})", 2,
       {"workbench.action.focusFirstEditorGroup", "workbench.action.openEditorAtIndex3",
        "workbench.action.focusActiveEditorGroup"},
       2},
      {"an empty group in between", R"({"ok":true,"counts":[1,0,2]})", 1,
       {"workbench.action.focusThirdEditorGroup", "workbench.action.openEditorAtIndex1",
        "workbench.action.focusActiveEditorGroup"},
       1},
      {"one group counts across the strip", R"({"ok":true,"counts":[6]})", 5,
       {"workbench.action.openEditorAtIndex6", "workbench.action.focusActiveEditorGroup"}, 5},
      {"an unreadable strip", std::nullopt, 5,
       {"workbench.action.openEditorAtIndex6", "workbench.action.focusActiveEditorGroup"}, 5},
      {"the ninth group cannot be focused", R"({"ok":true,"counts":[0,0,0,0,0,0,0,0,1]})", 0, {}, 0},
  };
  for (const Case& c : cases) {
    auto e = std::make_shared<Editor>();
    e->answers[kCounts] = {c.counts};
    e->tab_reads = {listing({tab(c.position, "x", true)})};
    const auto installed = scripted(e);
    const json answer = run_async(claude_activate_tab(c.position, std::nullopt));
    EXPECT_EQ(e->commands, c.commands) << c.name;
    EXPECT_EQ(answer["index"], c.answer_index) << c.name;
    EXPECT_EQ(answer["ok"], !c.commands.empty()) << c.name;
  }
}

TEST(ClaudeActivateTab, ConfirmsByPollingAndNamesTheFrameThatShowsTheActiveTab) {
  auto e = std::make_shared<Editor>();
  e->tab_reads = {listing({tab(0, "a", true), tab(1, "b")}), json{{"ok", false}, {"tabs", json::array()}},
                  listing({tab(0, "a"), tab(1, "b", true)})};
  // Tab position 1, yet its frame is the first context: positions and contexts do not line up.
  e->frames = {{7, "wv-b"}, {9, "wv-a"}, {12, ""}};
  e->active_webview = "wv-b";
  {
    const auto installed = scripted(e);
    const json answer = run_async(claude_activate_tab(1, std::nullopt));
    EXPECT_EQ(answer, (json{{"ok", true},
                            {"index", 1},
                            {"active_confirmed", true},
                            {"active_context", 7},
                            {"conversation_count", 3},
                            {"command", "workbench.action.openEditorAtIndex2"},
                            {"_note", kActivateNote}}));
    EXPECT_EQ(e->tab_reads_made, 3);
    EXPECT_EQ(e->waits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(150)));
  }
  // Never active: twelve reads, still ok; a web view no frame shows gives null.
  auto never = std::make_shared<Editor>();
  never->tab_reads = {listing({tab(0, "a", true), tab(1, "b")})};
  never->frames = {{3, "wv-a"}};
  never->active_webview = "wv-other";
  {
    const auto installed = scripted(never);
    const json answer = run_async(claude_activate_tab(1, std::nullopt));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["active_confirmed"], false);
    EXPECT_EQ(answer["active_context"], nullptr);
    EXPECT_EQ(answer["conversation_count"], 1);
    EXPECT_EQ(never->tab_reads_made, 12);
  }
}

TEST(ClaudeActivateTab, AFailedOpenCommandIsTheAnswer) {
  auto e = std::make_shared<Editor>();
  e->failing = {"workbench.action.openEditorAtIndex1", "workbench.action.focusActiveEditorGroup"};
  const auto installed = scripted(e);
  EXPECT_EQ(run_async(claude_activate_tab(0, std::nullopt)),
            (json{{"ok", false},
                  {"error", "velk-vscode did not answer /command within 8s"},
                  {"command", "workbench.action.openEditorAtIndex1"}}));
  EXPECT_EQ(e->commands.size(), 1u);
  // A failing focus is passed over.
  auto f = std::make_shared<Editor>();
  f->failing = {"workbench.action.focusActiveEditorGroup"};
  const auto again = scripted(f);
  EXPECT_EQ(run_async(claude_activate_tab(0, std::nullopt))["ok"], true);
}

TEST(ContextShowing, OnlyOneFrameShowingTheWebViewNamesIt) {
  const std::vector<ConversationFrame> frames{{4, "A"}, {5, "B"}, {6, "B"}, {7, ""}};
  EXPECT_EQ(context_showing(frames, "A"), 4);
  EXPECT_EQ(context_showing(frames, "B"), std::nullopt);
  EXPECT_EQ(context_showing(frames, ""), std::nullopt);
  EXPECT_EQ(context_showing(frames, "C"), std::nullopt);
}

TEST(EditorGroupRows, ReadsTheLayoutAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::vector<EditorGroupRow> rows;
  };
  const Case cases[] = {
      {"one group", R"({"ok":true,"groups":[{"i":0,"empty":false,"active":true}]})", {{0, false, true}}},
      {"second empty and focused", layout({{false, false}, {true, true}}), {{0, false, false}, {1, true, true}}},
      {"i missing or odd", R"({"ok":true,"groups":[{"empty":true},{"i":-2,"active":1},{"i":2.5}]})",
       {{0, true, false}, {0, false, false}, {0, false, false}}},
      {"not json", "groups!", {}},
      {"no groups", R"({"ok":true})", {}},
      {"no answer", std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(editor_group_rows(c.answer), c.rows) << c.name;
}

const std::string kClick(untitled_close_script());
const std::string kLabels(tab_labels_script());

TEST(ClaudeCloseUntitledTabs, SplitsClickedTabsIntoClosedAndSurvivors) {
  struct Case {
    const char* name;
    std::optional<std::string> click;
    std::optional<std::string> labels;
    json answer;
    std::size_t waits;
  };
  const Case cases[] = {
      {"no editor", std::nullopt, std::nullopt,
       {{"ok", false}, {"closed", json::array()}, {"error", "no editor tab bar found in any VS Code context"}}, 0},
      {"nothing to close", R"j({"ok":true,"clicked":[],"skipped":["Untitled-4 (dirty)"]})j", std::nullopt,
       {{"ok", true}, {"closed", json::array()}, {"skipped", {"Untitled-4 (dirty)"}}}, 0},
      {"an answer that is no JSON", "{\"ok\":true, broken", std::nullopt,
       {{"ok", true}, {"closed", json::array()}, {"skipped", nullptr}}, 0},
      {"one closed, one survivor", R"({"ok":true,"clicked":["Untitled-1","Untitled-3",7],"skipped":[]})",
       R"({"ok":true,"labels":["notes.md","Untitled-1"]})",
       {{"ok", true}, {"closed", {"Untitled-3"}}, {"click_survivors", {"Untitled-1"}}, {"skipped", json::array()}}, 1},
      {"a same-named tab stays: the count decides",
       R"({"ok":true,"clicked":["Welcome","Untitled-1"],"before":["Welcome","Welcome","Untitled-1","a"]})",
       R"({"ok":true,"labels":["Welcome","Untitled-1","a"]})",
       {{"ok", true}, {"closed", {"Welcome"}}, {"click_survivors", {"Untitled-1"}}, {"skipped", nullptr}}, 1},
      {"labels unreadable: all closed", R"({"ok":true,"clicked":["Untitled-1","Welcome"]})", std::nullopt,
       {{"ok", true}, {"closed", {"Untitled-1", "Welcome"}}, {"click_survivors", json::array()}, {"skipped", nullptr}},
       1},
  };
  for (const Case& c : cases) {
    auto e = std::make_shared<Editor>();
    e->answers[kClick] = {c.click};
    e->answers[kLabels] = {c.labels};
    const auto installed = scripted(e);
    EXPECT_EQ(run_async(claude_close_untitled_tabs()), c.answer) << c.name;
    EXPECT_EQ(e->waits.size(), c.waits) << c.name;
    if (c.waits) {
      EXPECT_EQ(e->waits.front(), std::chrono::milliseconds(900)) << c.name;
    }
  }
}

TEST(ClaudeCloseEmptyGroups, ClosesEmptyGroupsOneAtATimeAndKeepsPopulatedOnes) {
  using Layouts = std::deque<std::optional<std::string>>;
  const auto one_empty = layout({{true, true}});
  const auto pop_then_empty = layout({{false, true}, {true, false}});
  const auto pop_then_empty_focused = layout({{false, false}, {true, true}});
  const auto one_pop = layout({{false, true}});
  const auto two_pop = layout({{false, true}, {false, false}});
  std::string nine = R"({"ok":true,"groups":[)";
  for (int i = 0; i < 9; ++i) nine += fmt::format(R"({}{{"i":{},"empty":{},"active":false}})", i ? "," : "", i, i == 8);
  nine += "]}";
  struct Case {
    const char* name;
    Layouts reads;
    std::set<std::string> failing;
    std::vector<std::string> commands;
    json closed, remaining;
  };
  const Case cases[] = {
      {"one empty group", {one_empty}, {}, {"workbench.action.unlockEditorGroup"}, 0, 1},
      {"populated and empty", {pop_then_empty, pop_then_empty_focused, one_pop}, {},
       {"workbench.action.focusSecondEditorGroup", "workbench.action.closeGroup", "workbench.action.unlockEditorGroup"},
       1, 1},
      {"two populated", {two_pop}, {}, {"workbench.action.unlockEditorGroup"}, 0, 2},
      {"the ninth group", {nine}, {}, {"workbench.action.unlockEditorGroup"}, 0, 9},
      {"focus did not take", {pop_then_empty}, {},
       {"workbench.action.focusSecondEditorGroup", "workbench.action.unlockEditorGroup"}, 0, 2},
      {"no page", {std::nullopt}, {}, {"workbench.action.unlockEditorGroup"}, 0, 0},
  };
  for (const Case& c : cases) {
    auto e = std::make_shared<Editor>();
    e->answers[kGroups] = c.reads;
    e->failing = c.failing;
    const auto installed = scripted(e);
    EXPECT_EQ(run_async(claude_close_empty_groups()),
              (json{{"ok", true}, {"closed_empty_groups", c.closed}, {"remaining_groups", c.remaining}}))
        << c.name;
    EXPECT_EQ(e->commands, c.commands) << c.name;
  }
  // A close that keeps failing is tried once per pass, eight passes in all, and never counted.
  auto e = std::make_shared<Editor>();
  e->answers[kGroups] = {pop_then_empty_focused};
  e->failing = {"workbench.action.closeGroup"};
  const auto installed = scripted(e);
  EXPECT_EQ(run_async(claude_close_empty_groups())["closed_empty_groups"], 0);
  EXPECT_EQ(std::ranges::count(e->commands, std::string("workbench.action.closeGroup")), 8);
}

class ClaudeTabRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { install_claude_tab_routes(); }
  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  base::ScopedInstall<ClaudeTabSteps> installed_ = scripted(editor_);
  test::DispatchHarness harness_;
};

TEST_F(ClaudeTabRoutesTest, ActivateReadsIndexAndLabelAndAddsHints) {
  editor_->tab_reads = {listing({tab(0, "foo"), tab(1, "bar", true)})};
  const json answer = harness_.send("POST", "/claude/tabs/activate", R"({"index":1,"label":"foo"})").json();
  EXPECT_EQ(answer["index"], 1);
  EXPECT_EQ(answer["active_confirmed"], true);
  EXPECT_EQ(answer["_hints"],
            (json{{"note", "Switch to a tab by 0-based index OR label substring, BACKGROUND (no foreground). Verify "
                           "with GET /claude/tabs (active:true)."},
                  {"related", {"/claude/tabs", "/claude/inject"}}}));
  // An index written as a text is no index: the label decides.
  EXPECT_EQ(harness_.send("POST", "/claude/tabs/activate", R"({"index":"1","label":"foo"})").json()["index"], 0);
  EXPECT_EQ(harness_.send("POST", "/claude/tabs/activate", R"({"index":"1"})").json()["error"], kTabRangeError);
}

TEST_F(ClaudeTabRoutesTest, ListsTabsAndSweepsByEitherPath) {
  editor_->tab_reads = {listing({tab(0, "Claude Code", true)})};
  const json tabs = harness_.send("GET", "/claude/tabs").json();
  EXPECT_EQ(tabs["tabs"], listing({tab(0, "Claude Code", true)})["tabs"]);
  EXPECT_EQ(tabs["_hints"]["related"], (json{"/claude/conversations", "/claude/tabs/activate", "/claude/new-conversation"}));

  editor_->answers[kGroups] = {layout({{false, true}, {false, false}})};
  const json empty = harness_.send("POST", "/claude/tabs/close-empty-groups").json();
  const json merge = harness_.send("POST", "/claude/tabs/merge-groups").json();
  EXPECT_EQ(empty, merge);
  EXPECT_EQ(empty["remaining_groups"], 2);
  EXPECT_EQ(empty["_hints"]["related"], (json{"/claude/tabs", "/claude/tabs/close-all"}));

  editor_->answers[kClick] = {R"({"ok":true,"clicked":[],"skipped":[]})"};
  const json untitled = harness_.send("POST", "/claude/tabs/close-untitled").json();
  EXPECT_EQ(untitled["ok"], true);
  EXPECT_EQ(untitled["_hints"]["related"], (json{"/claude/tabs", "/claude/tabs/close-empty-groups"}));
}

TEST_F(ClaudeTabRoutesTest, CloseAllReportsAFailedCommandAndStillSweeps) {
  editor_->answers[kGroups] = {layout({{false, true}, {true, false}}), layout({{false, false}, {true, true}}),
                               layout({{false, true}})};
  editor_->failing = {"workbench.action.closeAllEditors"};
  json answer = harness_.send("POST", "/claude/tabs/close-all").json();
  answer.erase("_safety");  // the front door's own warning on this route
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"command", "workbench.action.closeAllEditors"},
                          {"detail", "velk-vscode did not answer /command within 8s"},
                          {"closed_empty_groups", 1},
                          {"_hints",
                           {{"note", "Closed all editor tabs + removed any leftover empty editor groups. Verify with "
                                     "GET /claude/tabs."},
                            {"related", {"/claude/tabs", "/claude/new-conversation"}}}}}));
  EXPECT_EQ(editor_->commands.front(), "workbench.action.closeAllEditors");
}

}  // namespace
}  // namespace td::ai
