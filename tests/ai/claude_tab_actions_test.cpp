// Claude tab housekeeping with the editor where it answers: the workbench and the Claude panel
// frames on the frame bus, the commands at the stand-in editor extension over loopback HTTP, the
// pauses on the tab timing's clock. Covered: tab activation (position, label, several groups,
// confirmation, the conversation frame of the active tab), the group layout, the scratch-tab
// reaper and the empty-group sweep; then the /claude/tabs routes over real HTTP.

#include "ai/claude/claude_tab_actions.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_tabs.h"
#include "base/slot.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/editor_front.h"
#include "support/installed_frame_bus.h"
#include "ai/claude/claude_panel.h"
#include "workspace/test_runner.h"
#include "support/process_extension_client.h"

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

// The context id the workbench answers from; the conversation frames have the ids each test gives.
constexpr std::int64_t kTabsWorkbenchContext = 100;

// What the stand-in extension answers a command the test makes fail, and the error it becomes.
constexpr std::string_view kCommandRefusalBody = R"({"ok":false,"error":"command is not available"})";
std::string refused_command(std::string_view command) {
  return fmt::format("velk-vscode refused {}: {}", command, kCommandRefusalBody);
}

// The editor's frames: the workbench, whose answers to the housekeeping scripts the test gives by
// script (in turn, the last again once they run out; none: an answer without "ok":true, so that no
// search goes past the frame bus), whose tab bar reads are answered in turn the same way and which
// names the web view in front; and the conversation frames, each with its compose box and the web
// view its address names. The commands that fail at the stand-in and the pauses made are kept too.
struct Editor {
  std::mutex lock;
  std::map<std::string, std::deque<std::optional<std::string>>> answers;  // by script
  std::deque<json> tab_reads;
  json last_tab_read = listing(json::array());
  std::vector<ConversationFrame> frames;
  std::string active_webview;
  std::set<std::string> failing;
  std::vector<std::chrono::milliseconds> waits;
  int tab_reads_made = 0;

  // The bus's evaluator is a plain function, so the editor in front lives here, one at a time.
  static std::shared_ptr<Editor>& current() {
    static std::shared_ptr<Editor> editor;
    return editor;
  }

  std::string workbench_answer(const std::string& script, const std::string& url) {
    if (script == "location.href") return url;
    if (script == claude_tab_bar_script()) {
      ++tab_reads_made;
      if (!tab_reads.empty()) {
        last_tab_read = tab_reads.front();
        tab_reads.pop_front();
      }
      return last_tab_read.dump();
    }
    if (script == active_webview_script()) return json{{"ok", true}, {"wv", active_webview}}.dump();
    auto& queue = answers[script];
    if (queue.empty()) return "{}";
    const auto value = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return value.value_or("{}");
  }

  std::string frame_answer(const ConversationFrame& frame, const std::string& script) const {
    if (script == claude_contexts_compose_script()) return R"({"hasInput":true,"compose":""})";
    if (script == frame_webview_id_script()) return frame.webview_id;
    return "";
  }

  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script,
                                                                          std::vector<std::int64_t> ids,
                                                                          std::uint64_t) {
    const std::shared_ptr<Editor> self = current();
    const auto where = testing::ClaudeEditorFrames::at_code_server();
    std::vector<webview::FrameEval> answers;
    if (!self) co_return answers;
    std::lock_guard guard(self->lock);
    const auto wanted = [&](std::int64_t ctx) { return ids.empty() || std::ranges::find(ids, ctx) != ids.end(); };
    if (wanted(kTabsWorkbenchContext)) {
      webview::FrameEval workbench = where.workbench(self->workbench_answer(script, where.workbench_url));
      workbench.ctx = kTabsWorkbenchContext;
      answers.push_back(std::move(workbench));
    }
    for (const ConversationFrame& frame : self->frames) {
      if (!wanted(frame.context)) continue;
      const std::string origin = fmt::format("vscode-webview://claude-{}", frame.context);
      answers.push_back({.origin = origin, .url = origin + "/index.html?id=claude",
                         .value = self->frame_answer(frame, script), .ctx = frame.context, .ok = true});
    }
    co_return answers;
  }

  static boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    const std::shared_ptr<Editor> self = current();
    std::lock_guard guard(self->lock);
    self->waits.push_back(duration);
    co_return;
  }
};

// The clock the actions are handed: each pause is noted by the editor in front and ends at once.
class EditorClock final : public base::Clock {
 public:
  base::TimePoint now() const override { return std::chrono::steady_clock::now(); }
  base::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    co_await Editor::pause(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  }
  bool block_for(base::Duration, std::stop_token) override { return true; }
};

// One stand-in extension takes the commands; the editor a test puts in front answers the rest.
class ClaudeTabActions : public testing::ClaudeEditorTest {
 protected:
  void TearDown() override {
    ClaudeEditorTest::TearDown();
    Editor::current().reset();
  }

  // Puts the editor in front: its frames answer from now on, its failing commands fail at the
  // stand-in, and the commands are counted from here.
  void scripted(std::shared_ptr<Editor> e) {
    json own = json::object();
    for (const std::string& command : e->failing) own[command] = {{"status", 200}, {"body", kCommandRefusalBody}};
    if (own.empty()) {
      ext_->behave("/command");
    } else {
      ext_->behave("/command", {{"commands", own}});
    }
    commands_from_ = ext_->requests_to("/command").size();
    Editor::current() = std::move(e);
  }

  // The commands the extension was given since the editor was put in front.
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    const auto requests = ext_->requests_to("/command");
    for (std::size_t n = commands_from_; n < requests.size(); ++n)
      names.push_back(requests[n]["body"].value("command", ""));
    return names;
  }

  std::size_t commands_from_ = 0;
  base::ScopedInstall<webview::FrameBus> frame_bus_{td::test::frame_bus_slot(), td::test::editor_frame_bus(&Editor::evaluate)};
  // The actions' pauses are noted by the editor in front, and end at once.
  EditorClock clock_;
};

class ClaudeActivateTab : public ClaudeTabActions {};
class ClaudeCloseUntitledTabs : public ClaudeTabActions {};
class ClaudeCloseEmptyGroups : public ClaudeTabActions {};

const std::string kGroups(editor_groups_script());
const std::string kCounts(tab_group_counts_script());

TEST_F(ClaudeActivateTab, ResolvesThePositionAndRefusesOutOfRange) {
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
    scripted(e);
    const auto outcome = run_async(claude_activate_tab(td::test::installed_frame_bus(), process_extension_client(), c.index, c.label, clock_));
    const json answer = answer_of(outcome);
    EXPECT_EQ(answer["index"], c.index_answer) << c.name;
    if (c.command.empty()) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().code, RefusalCode::tab_out_of_range) << c.name;
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", kTabRangeError}, {"index", c.index_answer}})) << c.name;
      EXPECT_TRUE(commands().empty()) << c.name;
    } else {
      EXPECT_EQ(answer["ok"], true) << c.name;
      EXPECT_EQ(answer["command"], c.command) << c.name;
      EXPECT_EQ(commands().front(), c.command) << c.name;
      EXPECT_EQ(commands().at(1), "workbench.action.focusActiveEditorGroup") << c.name;
    }
  }
}

TEST_F(ClaudeActivateTab, WithSeveralGroupsFocusesTheTabsGroupAndOpensTheIndexWithinIt) {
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
    scripted(e);
    const json answer = answer_of(run_async(claude_activate_tab(td::test::installed_frame_bus(), process_extension_client(), c.position, std::nullopt, clock_)));
    EXPECT_EQ(commands(), c.commands) << c.name;
    EXPECT_EQ(answer["index"], c.answer_index) << c.name;
    EXPECT_EQ(answer["ok"], !c.commands.empty()) << c.name;
  }
}

TEST_F(ClaudeActivateTab, ConfirmsByPollingAndNamesTheFrameThatShowsTheActiveTab) {
  auto e = std::make_shared<Editor>();
  e->tab_reads = {listing({tab(0, "a", true), tab(1, "b")}), json{{"ok", false}, {"tabs", json::array()}},
                  listing({tab(0, "a"), tab(1, "b", true)})};
  // Tab position 1, yet its frame is the first context: positions and contexts do not line up.
  e->frames = {{7, "wv-b"}, {9, "wv-a"}, {12, ""}};
  e->active_webview = "wv-b";
  {
    scripted(e);
    const json answer = answer_of(run_async(claude_activate_tab(td::test::installed_frame_bus(), process_extension_client(), 1, std::nullopt, clock_)));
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
    scripted(never);
    const json answer = answer_of(run_async(claude_activate_tab(td::test::installed_frame_bus(), process_extension_client(), 1, std::nullopt, clock_)));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["active_confirmed"], false);
    EXPECT_EQ(answer["active_context"], nullptr);
    EXPECT_EQ(answer["conversation_count"], 1);
    EXPECT_EQ(never->tab_reads_made, 12);
  }
}

TEST_F(ClaudeActivateTab, AFailedOpenCommandIsTheAnswer) {
  auto e = std::make_shared<Editor>();
  e->failing = {"workbench.action.openEditorAtIndex1", "workbench.action.focusActiveEditorGroup"};
  scripted(e);
  const auto refused = run_async(claude_activate_tab(td::test::installed_frame_bus(), process_extension_client(), 0, std::nullopt, clock_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, RefusalCode::tab_command_failed);
  EXPECT_EQ(refused.error().answer(),
            (json{{"ok", false},
                  {"error", refused_command("workbench.action.openEditorAtIndex1")},
                  {"command", "workbench.action.openEditorAtIndex1"}}));
  EXPECT_EQ(commands().size(), 1u);
  // A failing focus is passed over.
  auto f = std::make_shared<Editor>();
  f->failing = {"workbench.action.focusActiveEditorGroup"};
  scripted(f);
  EXPECT_EQ(answer_of(run_async(claude_activate_tab(td::test::installed_frame_bus(), process_extension_client(), 0, std::nullopt, clock_)))["ok"], true);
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

TEST_F(ClaudeCloseUntitledTabs, SplitsClickedTabsIntoClosedAndSurvivors) {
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
    scripted(e);
    EXPECT_EQ(answer_of(run_async(claude_close_untitled_tabs(td::test::installed_frame_bus(), process_extension_client(), clock_))), c.answer) << c.name;
    EXPECT_EQ(e->waits.size(), c.waits) << c.name;
    if (c.waits) {
      EXPECT_EQ(e->waits.front(), std::chrono::milliseconds(900)) << c.name;
    }
  }
}

TEST_F(ClaudeCloseEmptyGroups, ClosesEmptyGroupsOneAtATimeAndKeepsPopulatedOnes) {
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
    scripted(e);
    EXPECT_EQ(run_async(claude_close_empty_groups(td::test::installed_frame_bus(), process_extension_client())),
              (json{{"ok", true}, {"closed_empty_groups", c.closed}, {"remaining_groups", c.remaining}}))
        << c.name;
    EXPECT_EQ(commands(), c.commands) << c.name;
  }
  // A close that keeps failing is tried once per pass, eight passes in all, and never counted.
  auto e = std::make_shared<Editor>();
  e->answers[kGroups] = {pop_then_empty_focused};
  e->failing = {"workbench.action.closeGroup"};
  scripted(e);
  EXPECT_EQ(run_async(claude_close_empty_groups(td::test::installed_frame_bus(), process_extension_client()))["closed_empty_groups"], 0);
  EXPECT_EQ(std::ranges::count(commands(), std::string("workbench.action.closeGroup")), 8);
}

class ClaudeTabRoutesTest : public ClaudeTabActions {
 protected:
  void SetUp() override {
    ClaudeTabActions::SetUp();
    scripted(editor_);
    install_claude_tab_routes(panel_);
  }
  // The panel the routes are bound to: its frames are the ones the fixture installs.
  ClaudePanel panel_{{.clock = base::system_clock(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()),
                      .frames = td::test::installed_frame_bus(),
                      .extension = process_extension_client()}};
  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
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
  scripted(editor_);
  json answer = harness_.send("POST", "/claude/tabs/close-all").json();
  answer.erase("_safety");  // the front door's own warning on this route
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"command", "workbench.action.closeAllEditors"},
                          {"detail", refused_command("workbench.action.closeAllEditors")},
                          {"closed_empty_groups", 1},
                          {"_hints",
                           {{"note", "Closed all editor tabs + removed any leftover empty editor groups. Verify with "
                                     "GET /claude/tabs."},
                            {"related", {"/claude/tabs", "/claude/new-conversation"}}}}}));
  EXPECT_EQ(commands().front(), "workbench.action.closeAllEditors");
}

}  // namespace
}  // namespace td::ai
