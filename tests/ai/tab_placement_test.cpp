// The pure parts of tab locating and group placement: reading the page scripts' answers, the home
// group from a census, the locate log's rate limit, and the group move over a scripted editor
// (groups as lists of resources, the move commands acting on them).

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/visible_webviews.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Spot = std::pair<std::int64_t, std::int64_t>;

using td::test::run_on_tasks;

TEST(TabLocateAnswers, ReadAsTwoSignedIntegers) {
  struct Case {
    std::optional<std::string> answer;
    Spot expected;
  };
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
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>("not json"),
                                               std::optional<std::string>(R"(["a",1])"),
                                               std::optional<std::string>(R"({"a":1})")}) {
    EXPECT_FALSE(read_tab_resources(bad)) << bad.value_or("<none>");
  }
}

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
  EXPECT_FALSE(visible_webviews_accepts("x ids:a"));
  EXPECT_TRUE(visible_webviews_accepts("ids:"));
  struct Case {
    std::optional<std::string> answer;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}}, {"ids:", {}}, {"ids:a", {"a"}}, {"ids:a,b", {"a", "b"}}, {"ids:ids:a,,b,", {"a", "b"}},
      {"nope", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_visible_webview_ids(c.answer), c.ids) << c.answer.value_or("<none>");
}

TEST(GroupIndexAnswers, TrimmedSignedIntegersElseMinusOne) {
  EXPECT_EQ(read_group_index(std::nullopt), -1);
  EXPECT_EQ(read_group_index(" 2\n"), 2);
  EXPECT_EQ(read_group_index("-1"), -1);
  EXPECT_EQ(read_group_index("0"), 0);
  EXPECT_EQ(read_group_index("1,2"), -1);
  EXPECT_EQ(read_group_index("two"), -1);
}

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
  EXPECT_TRUE(locate_note_at("t1", "third", start + std::chrono::seconds(3)));
}

// An editor of groups holding resources; the move commands move the active tab, dropping a group
// that empties (as the editor does), and the scripts answer as the workbench would.
struct ScriptedEditor {
  explicit ScriptedEditor(std::vector<std::vector<std::string>> layout) : groups(std::move(layout)) {}

  std::vector<std::vector<std::string>> groups;
  std::string active;          // the resource of the tab that clicks make active
  bool clicks_work = true;
  std::string command_error;   // non-empty: every command fails with it
  bool commands_stall = false; // commands succeed but move nothing
  std::vector<std::string> log;

  Spot locate(const std::string& resource) const {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (std::ranges::find(groups[g], resource) != groups[g].end()) {
        return {std::int64_t(g), std::int64_t(groups.size())};
      }
    }
    return {-1, std::int64_t(groups.size())};
  }

  PlacementSteps steps() {
    PlacementSteps s;
    s.locate = [this](std::string resource) -> boost::asio::awaitable<Spot> { co_return locate(resource); };
    s.eval = [this](std::string script) -> boost::asio::awaitable<std::optional<std::string>> {
      if (script.find(",true)") != std::string::npos) {
        log.push_back("click");
        if (clicks_work) active = "r";
        co_return "clicked";
      }
      co_return active == "r" ? "yes" : "no";
    };
    s.command = [this](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      log.push_back(command.substr(command.rfind('.') + 1));
      if (!command_error.empty()) co_return std::unexpected(command_error);
      if (commands_stall) co_return "{}";
      const auto [g, count] = locate("r");
      const std::int64_t to = command.ends_with("PreviousGroup") ? g - 1 : g + 1;
      if (to < 0) co_return "{}";
      if (to >= count) groups.emplace_back();
      std::erase(groups[std::size_t(g)], "r");
      groups[std::size_t(to)].push_back("r");
      if (groups[std::size_t(g)].empty()) groups.erase(groups.begin() + g);
      co_return "{}";
    };
    return s;
  }
};

constexpr PlacementTiming kFast{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

json place(ScriptedEditor& editor, const std::string& resource, std::int64_t target) {
  return run_on_tasks(ai_threads_place_in_group(resource, target, kFast, editor.steps()));
}

TEST(GroupPlacement, RefusalsAndAlreadyThereTouchNothing) {
  ScriptedEditor editor{{{"a"}, {"r"}}};
  EXPECT_EQ(place(editor, "r", -1), json::parse(R"({"moved":false,"reason":"no target"})"));
  EXPECT_EQ(place(editor, "", 0), json::parse(R"({"moved":false,"reason":"no target"})"));
  EXPECT_EQ(place(editor, "gone", 0), json::parse(R"({"moved":false,"reason":"tab not found"})"));
  EXPECT_EQ(place(editor, "r", 1), json::parse(R"({"moved":false,"already_there":true,"group":1,"groups":2})"));
  EXPECT_TRUE(editor.log.empty());
}

TEST(GroupPlacement, MovesStepByStepEachAfterAClick) {
  ScriptedEditor editor{{{"a"}, {"b"}, {"r", "c"}}};
  EXPECT_EQ(place(editor, "r", 0),
            json::parse(R"({"moved":true,"from_group":2,"target_group":0,"final_group":0,"groups":3})"));
  EXPECT_EQ(editor.log, (std::vector<std::string>{"click", "moveEditorToPreviousGroup", "click",
                                                  "moveEditorToPreviousGroup"}));
}

TEST(GroupPlacement, FollowsGroupIndicesThatShiftUnderAMove) {
  // Leaving group 0 empties it: the tab's new group is 0 again, then the next step goes on to 1.
  ScriptedEditor editor{{{"r"}, {"a"}, {"b"}}};
  const json answer = place(editor, "r", 1);
  EXPECT_EQ(answer["moved"], true) << answer;
  EXPECT_EQ(answer["final_group"], 1);
  EXPECT_EQ(answer["groups"], 2);
}

TEST(GroupPlacement, StepFailures) {
  ScriptedEditor unfocusable{{{"a"}, {"r"}}};
  unfocusable.clicks_work = false;
  EXPECT_EQ(place(unfocusable, "r", 0), json::parse(R"({"moved":false,"error":"could not focus the tab to move it",
                                                        "from":1,"at":1,"target":0})"));
  ScriptedEditor failing{{{"a"}, {"r"}}};
  failing.command_error = "velk-vscode /command transport: refused";
  EXPECT_EQ(place(failing, "r", 0),
            json::parse(R"({"moved":false,"error":"move command failed: velk-vscode /command transport: refused",
                            "from":1,"at":1,"target":0})"));
  ScriptedEditor stalled{{{"a"}, {"r"}}};
  stalled.commands_stall = true;
  EXPECT_EQ(place(stalled, "r", 0),
            json::parse(R"({"moved":false,"from_group":1,"target_group":0,"final_group":1,"groups":2})"));
  EXPECT_EQ(std::ranges::count(stalled.log, std::string("moveEditorToPreviousGroup")), 8);
}

}  // namespace
}  // namespace td::ai
