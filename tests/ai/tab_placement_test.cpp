// The pure parts of tab locating and group placement: reading the page scripts' answers, the home
// group from a census, the locate log's rate limit, and the group move over a scripted editor
// (groups as lists of resources, the move commands acting on them) reached where the program
// reaches it: the workbench on the frame bus, the editor extension over loopback HTTP.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/visible_webviews.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "workspace/extension_standin.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Spot = std::pair<std::int64_t, std::int64_t>;

using td::test::run_on_tasks;

// The two halves are read independently, so one bad half gives -1 without spoiling the other:
// "1,x" is {1, -1} and "a,2" is {-1, 2}.
TEST(TabLocateAnswers, ReadAsTwoSignedIntegers) {
  struct Case {
    std::optional<std::string> answer;
    Spot expected;
  };
  // Whitespace is dropped around the whole answer but not after the comma, so " 2,4\n" reads fully
  // while "1, 2" loses its second number. A third part is ignored, a leading plus is accepted, and
  // a number too large for 64 bits reads as -1 rather than wrapping.
  const std::vector<Case> cases = {
      {std::nullopt, {-1, -1}},  {"1,3", {1, 3}},       {" 2,4\n", {2, 4}},    {"-1,3", {-1, 3}},
      {"+1,2", {1, 2}},          {"1,x", {1, -1}},      {"7", {7, -1}},        {"", {-1, -1}},
      {"a,2", {-1, 2}},          {"1, 2", {1, -1}},     {"1,2,3", {1, 2}},     {"1.5,2", {-1, 2}},
      {"-,2", {-1, 2}},          {"99999999999999999999,1", {-1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_locate_answer(c.answer), c.expected) << c.answer.value_or("<none>");
}

TEST(TabLocateAnswers, ResourceListsAreJsonArraysOfTexts) {
  EXPECT_EQ(read_tab_resources(R"(["a","","b\"c"])"), std::optional(std::vector<std::string>{"a", "", "b\"c"}));
  EXPECT_EQ(read_tab_resources("[]"), std::optional(std::vector<std::string>{}));
  // An unreadable answer must stay distinct from an empty list: "[]" above gives a present, empty
  // vector, while these give no value. One element that is not a text rejects the whole array, so
  // a caller never gets a partial list.
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>("not json"),
                                               std::optional<std::string>(R"(["a",1])"),
                                               std::optional<std::string>(R"({"a":1})")}) {
    EXPECT_FALSE(read_tab_resources(bad)) << bad.value_or("<none>");
  }
}

// Quotes and backslashes in a resource must be escaped, or they would end the script's string
// literal early: a"b\c has to arrive as "a\"b\\c". The trailing boolean is what tells the paired
// scripts apart in these checks, false against true for the two locate forms and true against
// false for click and active.
TEST(TabLocateAnswers, ResourcesReachTheScriptAsJsonLiterals) {
  const std::string script = tab_locate_script(R"(a"b\c)");
  EXPECT_NE(script.find(R"(("a\"b\\c",false))"), std::string::npos);
  EXPECT_NE(tab_locate_pos_script("x").find(R"(("x",true))"), std::string::npos);
  EXPECT_NE(group_tab_click_script(R"(q")").find(R"(("q\"",true))"), std::string::npos);
  EXPECT_NE(group_tab_active_script("q").find(R"(("q",false))"), std::string::npos);
}

TEST(VisibleWebviewAnswers, AcceptedAnswersSplitIntoIds) {
  EXPECT_FALSE(visible_webviews_accepts(""));
  EXPECT_FALSE(visible_webviews_accepts("ids"));
  // The prefix counts only at the very start of the answer, not somewhere inside it.
  EXPECT_FALSE(visible_webviews_accepts("x ids:a"));
  EXPECT_TRUE(visible_webviews_accepts("ids:"));
  struct Case {
    std::optional<std::string> answer;
    std::vector<std::string> ids;
  };
  // "ids:" alone is a valid answer with nothing visible, and a missing or unprefixed answer also
  // reads as no ids. In "ids:ids:a,,b," the repeated prefix and the empty pieces vanish, leaving a
  // and b.
  const std::vector<Case> cases = {
      {std::nullopt, {}}, {"ids:", {}}, {"ids:a", {"a"}}, {"ids:a,b", {"a", "b"}}, {"ids:ids:a,,b,", {"a", "b"}},
      {"nope", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_visible_webview_ids(c.answer), c.ids) << c.answer.value_or("<none>");
}

// Unlike the locate answer, this one holds a single number, so "1,2" is rejected as a whole
// instead of yielding 1. A real "-1" and an unreadable answer give the same result.
TEST(GroupIndexAnswers, TrimmedSignedIntegersElseMinusOne) {
  EXPECT_EQ(read_group_index(std::nullopt), -1);
  EXPECT_EQ(read_group_index(" 2\n"), 2);
  EXPECT_EQ(read_group_index("-1"), -1);
  EXPECT_EQ(read_group_index("0"), 0);
  EXPECT_EQ(read_group_index("1,2"), -1);
  EXPECT_EQ(read_group_index("two"), -1);
}

// The active group wins if it has at least one chat thread, even when another group has more.
// Otherwise the group with the most chats is taken, and with no chats or no usable groups the
// active index comes back unchanged, including -1.
TEST(HomeGroup, ChosenFromTheCensus) {
  const json chat = json::object();
  const json tui = {{"tui", true}};
  const json odd_tui = {{"tui", "yes"}};  // not the boolean true: a chat thread
  struct Case {
    const char* name;
    json census;
    std::int64_t active;
    std::int64_t home;
  };
  // A group is known by its integer "index" member, else by its place in the array. With active 0
  // and a sole group of index 4, nothing matches the active index, so the fallback returns 4; an
  // index of 1.5 is ignored and position 0 is used.
  const std::vector<Case> cases = {
      {"no groups member", json::object(), 1, 1},
      {"groups not an array", {{"groups", 3}}, 2, 2},
      {"active group holds chats", {{"groups", {{{"threads", {chat}}}, {{"threads", {chat, chat}}}}}}, 0, 0},
      {"active holds only terminal programs",
       {{"groups", {{{"threads", {tui, tui}}}, {{"threads", {chat, odd_tui}}}}}}, 0, 1},
      {"tie keeps the earlier",
       {{"groups", {{{"threads", {tui}}}, {{"threads", {chat}}}, {{"threads", {chat}}}}}}, 0, 1},
      {"explicit indices",
       {{"groups", {{{"index", 5}, {"threads", {chat}}}, {{"index", 7}, {"threads", {chat, chat}}}}}}, 5, 5},
      {"explicit index wins over position", {{"groups", {{{"index", 4}, {"threads", {chat}}}}}}, 0, 4},
      {"non-integer index reads the position", {{"groups", {{{"index", 1.5}, {"threads", {chat}}}}}}, 3, 0},
      {"no chat threads anywhere", {{"groups", {{{"threads", {tui}}}}}}, -1, -1},
      {"no groups and no active group", {{"groups", json::array()}}, -1, -1},
      {"active -1 with a chat group", {{"groups", {{{"threads", {chat}}}}}}, -1, 0},
      {"census refused", {{"ok", false}, {"error", "x"}}, 2, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(home_group_from_census(c.census, c.active), c.home) << c.name;
}

TEST(LocateNote, AtMostOneLinePerThreeSeconds) {
  const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1);  // past any earlier line
  EXPECT_TRUE(locate_note_at("t1", "first", start));
  EXPECT_FALSE(locate_note_at("t1", "second", start + std::chrono::seconds(1)));
  // Exactly three seconds after the first line is enough. The refused line at one second does not
  // restart the wait, since only two seconds separate it from this one.
  EXPECT_TRUE(locate_note_at("t1", "third", start + std::chrono::seconds(3)));
}

// An editor of groups holding resources, as the group move reaches it: the workbench page on the
// frame bus answers the locate, click and active scripts, and the move commands go over real HTTP
// to the stand-in editor extension. Each command the extension ran moves the active tab, dropping
// a group that empties (as the editor does), before the workbench answers its next script.
struct ScriptedEditor {
  explicit ScriptedEditor(std::vector<std::vector<std::string>> layout) : groups(std::move(layout)) {}

  // Guards the layout, log and settings, which both the test body and the frame bus callback use.
  // locate and run_commands take no lock themselves, so their callers must already hold it.
  std::mutex mutex;
  std::vector<std::vector<std::string>> groups;
  std::string active;          // the resource of the tab that clicks make active
  // When false, a click is still logged and still answers "clicked", but the active script keeps
  // saying "no". That separates a click that was delivered from one that took effect.
  bool clicks_work = true;
  bool commands_stall = false; // commands succeed but move nothing
  std::vector<std::string> log;  // the clicks and the commands the extension ran, in order
  std::string url;
  const workspace::testing::StandIn* extension = nullptr;
  // How far into the extension's request log this editor has read, so that each command is acted
  // on once.
  std::size_t commands_seen = 0;

  // Gives the group index and the group count, the same pair the locate script answers with. A
  // missing resource still reports the count, with -1 as its group.
  Spot locate(const std::string& resource) const {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (std::ranges::find(groups[g], resource) != groups[g].end()) {
        return {std::int64_t(g), std::int64_t(groups.size())};
      }
    }
    return {-1, std::int64_t(groups.size())};
  }

  // The commands the extension ran since the last look, acted on in order.
  void run_commands() {
    const auto commands = extension->requests_to("/command");
    for (; commands_seen < commands.size(); ++commands_seen) {
      const std::string command = commands[commands_seen]["body"].value("command", "");
      // Keeps what follows the last dot. A name without a dot is kept whole, because npos + 1
      // wraps to 0.
      log.push_back(command.substr(command.rfind('.') + 1));
      // The command is logged before this check, so a test can count commands that moved nothing.
      if (commands_stall || active != "r") continue;
      const auto [g, count] = locate("r");
      const std::int64_t to = command.ends_with("PreviousGroup") ? g - 1 : g + 1;
      if (to < 0) continue;
      // A step right from the last group opens a new one, while a step left from the first is
      // skipped above.
      if (to >= count) groups.emplace_back();
      std::erase(groups[std::size_t(g)], "r");
      groups[std::size_t(to)].push_back("r");
      // The emptied group goes last, because removing it earlier would shift the index the tab is
      // pushed to. From {r},{a},{b} a step right gives {},{a,r},{b} and then {a,r},{b}, so the tab
      // is in group 0 again.
      if (groups[std::size_t(g)].empty()) groups.erase(groups.begin() + g);
    }
  }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard lock(mutex);
    // Commands arrive over HTTP, apart from the frame bus, so they are applied here first;
    // otherwise a locate right after a move would report the old group.
    run_commands();
    std::string value;
    if (script == "location.href") {
      value = url;
    } else if (script == group_tab_click_script("r")) {
      log.push_back("click");
      if (clicks_work) active = "r";
      value = "clicked";
    } else if (script == group_tab_active_script("r")) {
      value = active == "r" ? "yes" : "no";
    } else {
      // Scripts are matched by their full text, so only these two resources are recognised. A test
      // using another name would get an empty value.
      for (const std::string resource : {"r", "gone"}) {
        if (script == tab_locate_script(resource)) {
          const auto [group, count] = locate(resource);
          value = fmt::format("{},{}", group, count);
        }
      }
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
};

constexpr PlacementTiming kFast{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

class GroupPlacement : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
  }

  // Runs one placement against the given editor and returns its JSON answer. The same editor can
  // be placed again, keeping its layout and log.
  json place(const std::shared_ptr<ScriptedEditor>& editor, const std::string& resource, std::int64_t target) {
    {
      // This lock ends with its block, before the placement runs, because answer takes the same
      // non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(editor->mutex);
      editor->url =
          fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
      editor->extension = ext_;
      // Skips commands left in the extension's log by earlier placements, which would otherwise
      // move tabs in this layout.
      editor->commands_seen = ext_->requests_to("/command").size();
    }
    test::ScriptedFrameBus frames{[editor](const std::string& script) { return editor->answer(script); }};
    const webview::FrameBus bus = test::ScriptedFrameBus::bus();
    const json answer = run_on_tasks(ai_threads_place_in_group(base::system_clock(), bus, process_extension_client(), resource, target, kFast));
    std::lock_guard lock(editor->mutex);
    // Picks up a command sent after the last script was answered, so the log is complete when the
    // test reads it.
    editor->run_commands();
    return answer;
  }
  static std::shared_ptr<ScriptedEditor> editor(std::vector<std::vector<std::string>> layout) {
    return std::make_shared<ScriptedEditor>(std::move(layout));
  }

  workspace::testing::StandIn* ext_ = nullptr;
};

TEST_F(GroupPlacement, RefusalsAndAlreadyThereTouchNothing) {
  // The this-> is needed because the new variable already hides the method of the same name inside
  // its own initializer.
  const auto editor = this->editor({{"a"}, {"r"}});
  EXPECT_EQ(place(editor, "r", -1), json::parse(R"({"moved":false,"reason":"no target"})"));
  EXPECT_EQ(place(editor, "", 0), json::parse(R"({"moved":false,"reason":"no target"})"));
  EXPECT_EQ(place(editor, "gone", 0), json::parse(R"({"moved":false,"reason":"tab not found"})"));
  EXPECT_EQ(place(editor, "r", 1), json::parse(R"({"moved":false,"already_there":true,"group":1,"groups":2})"));
  // The log holds clicks as well as commands, so even the tab already in its group was not
  // focused.
  EXPECT_TRUE(editor->log.empty());
}

TEST_F(GroupPlacement, MovesStepByStepEachAfterAClick) {
  // The c beside r keeps group 2 alive after the tab leaves, so the count stays at 3 while r goes
  // from 2 to 1 to 0.
  const auto editor = this->editor({{"a"}, {"b"}, {"r", "c"}});
  EXPECT_EQ(place(editor, "r", 0),
            json::parse(R"({"moved":true,"from_group":2,"target_group":0,"final_group":0,"groups":3})"));
  EXPECT_EQ(editor->log, (std::vector<std::string>{"click", "moveEditorToPreviousGroup", "click",
                                                   "moveEditorToPreviousGroup"}));
}

TEST_F(GroupPlacement, FollowsGroupIndicesThatShiftUnderAMove) {
  // Leaving group 0 empties it: the tab's new group is 0 again, then the next step goes on to 1.
  const auto editor = this->editor({{"r"}, {"a"}, {"b"}});
  // The target stays the number 1 even though the groups shift: after the first step the layout is
  // {a,r},{b}, and the second step ends at {a},{b,r}.
  const json answer = place(editor, "r", 1);
  EXPECT_EQ(answer["moved"], true) << answer;
  EXPECT_EQ(answer["final_group"], 1);
  EXPECT_EQ(answer["groups"], 2);
}

TEST_F(GroupPlacement, StepFailures) {
  const auto unfocusable = editor({{"a"}, {"r"}});
  unfocusable->clicks_work = false;
  EXPECT_EQ(place(unfocusable, "r", 0), json::parse(R"({"moved":false,"error":"could not focus the tab to move it",
                                                         "from":1,"at":1,"target":0})"));
  EXPECT_EQ(unfocusable->log, std::vector<std::string>{"click"}) << "no command without focus";
  // The extension refuses the move: its answer is the error.
  const auto failing = editor({{"a"}, {"r"}});
  const std::string refusal = R"({"ok":false,"error":"no active editor"})";
  const std::string previous = "workbench.action.moveEditorToPreviousGroup";
  // The refusal comes with HTTP status 200, so the failure has to be read from "ok" in the body,
  // whose text is then quoted whole in the error.
  ext_->behave("/command", {{"commands", {{previous, {{"status", 200}, {"body", refusal}}}}}});
  EXPECT_EQ(place(failing, "r", 0),
            json({{"moved", false},
                  {"error", "move command failed: velk-vscode refused " + previous + ": " + refusal},
                  {"from", 1},
                  {"at", 1},
                  {"target", 0}}));
  // Clears the scripted refusal, since the stalled case needs commands that succeed.
  ext_->behave("/command");
  const auto stalled = editor({{"a"}, {"r"}});
  stalled->commands_stall = true;
  EXPECT_EQ(place(stalled, "r", 0),
            json::parse(R"({"moved":false,"from_group":1,"target_group":0,"final_group":1,"groups":2})"));
  // One step would have been enough, so the eight commands show that the stepping is bounded when
  // the tab never moves. The answer then reports the unchanged group and carries no error.
  EXPECT_EQ(std::ranges::count(stalled->log, std::string("moveEditorToPreviousGroup")), 8);
}

}  // namespace
}  // namespace td::ai
