// Tab keep over a fake editor: the clock, the waits, the mirror's tab list, the extension's
// answers, the workbench's input hook and the folder are the test's; the restore and input-watch
// tasks are run by the test when it chooses, so each step of a window can be looked at.

#include <deque>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/tab_keep.h"
#include "ai/mirror/tab_keep_seams.h"
#include "net/loopback_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

json tab(std::string kind, std::string label, int group, int index, bool front = false, std::string resource = "") {
  json one = {{"kind", kind}, {"label", label}, {"groupIndex", group}, {"tabIndex", index},
              {"isActiveGroup", front}, {"active", front}};
  if (!resource.empty()) one["resource"] = resource;
  return one;
}

struct FakeEditor {
  Clock::time_point now = Clock::time_point{} + 100000h;
  std::uint64_t wall = 1'700'000'000'000;
  std::optional<json> tabs;
  std::vector<std::pair<std::string, json>> posts;
  std::function<std::expected<json, std::string>(const std::string&)> answer = [](const std::string&) {
    return std::expected<json, std::string>(json{{"ok", true}});
  };
  std::deque<std::optional<json>> inputs;  // the input hook's answers in turn; then 0
  std::optional<std::string> folder;
  std::uint64_t action_ms = 0;
  std::vector<std::string> notes;
  std::deque<std::pair<std::string, std::function<boost::asio::awaitable<void>()>>> spawned;
  std::filesystem::path file;
};

class TabKeepTest : public ::testing::Test {
 protected:
  TabKeepTest() {
    reset_tab_keep_for_tests();
    dir_ = test::test_dir() / ("tab-keep-" + std::to_string(++serial_));
    std::filesystem::create_directories(dir_);
    editor_->file = dir_ / "tab-keep.json";
    log_mark_ = test::log_text().size();
  }
  ~TabKeepTest() override { reset_tab_keep_for_tests(); }

  TabKeepSeams fake() {
    auto e = editor_;
    TabKeepSeams seams;
    seams.now = [e] { return e->now; };
    seams.wall_ms = [e] { return e->wall; };
    seams.sleep = [e](std::chrono::milliseconds span) -> boost::asio::awaitable<void> {
      e->now += span;
      e->wall += static_cast<std::uint64_t>(span.count());
      co_return;
    };
    seams.mirror_tabs = [e] { return e->tabs; };
    seams.post = [e](std::string path, json body,
                     std::uint64_t) -> boost::asio::awaitable<std::expected<json, std::string>> {
      e->posts.emplace_back(path, body);
      co_return e->answer(path);
    };
    seams.input_hook = [e]() -> boost::asio::awaitable<std::optional<json>> {
      if (e->inputs.empty()) co_return json(0);
      auto next = e->inputs.front();
      e->inputs.pop_front();
      co_return next;
    };
    seams.open_folder = [e] { return e->folder; };
    seams.tab_action_at_ms = [e] { return e->action_ms; };
    seams.note = [e](std::string_view, std::string_view message) { e->notes.emplace_back(message); };
    seams.file = [e] { return e->file; };
    seams.spawn = [e](std::string name, std::function<boost::asio::awaitable<void>()> task) {
      e->spawned.emplace_back(std::move(name), std::move(task));
    };
    return seams;
  }

  // Runs the tasks started so far whose name holds `what`; how many ran.
  int run_spawned(const std::string& what) {
    int ran = 0;
    std::deque<std::pair<std::string, std::function<boost::asio::awaitable<void>()>>> rest;
    while (!editor_->spawned.empty()) {
      auto next = std::move(editor_->spawned.front());
      editor_->spawned.pop_front();
      if (next.first.find(what) == std::string::npos) {
        rest.push_back(std::move(next));
        continue;
      }
      run(next.second());
      ++ran;
    }
    editor_->spawned = std::move(rest);
    return ran;
  }

  std::string log() const { return test::log_text().substr(log_mark_); }
  std::string file_text() const { return test::read_file(editor_->file); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [path, body] : editor_->posts) out.push_back(path + " " + body.dump());
    return out;
  }

  // A window for the Claude tab "A" at g0t0 after the editor reload.
  void open_for_a() {
    open_window("the editor reload", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
    ASSERT_TRUE(tab_keep_window_view().has_value());
    editor_->spawned.clear();  // the input watch is looked at on its own
  }
  // B is in front of A and A sits where it was; the stream reports it.
  void codex_in_front(int a_group = 0, int b_group = 0) {
    editor_->tabs = json::array({tab("claude", "A", a_group, 0, false), tab("codex", "B", b_group, 1, true)});
    tab_keep_on_census(*editor_->tabs);
  }

  static inline int serial_ = 0;
  std::filesystem::path dir_;
  std::size_t log_mark_ = 0;
  std::shared_ptr<FakeEditor> editor_ = std::make_shared<FakeEditor>();
  base::ScopedInstall<TabKeepSeams> seams_{tab_keep_seams(), fake()};
};

TEST(TabKeepRules, FrontTabSameTabAndDescription) {
  const json tabs = json::array({tab("claude", "A", 0, 0, false), {{"isActiveGroup", true}, {"active", "yes"}},
                                 {{"kind", 7}, {"groupIndex", -2}, {"tabIndex", 3}, {"isActiveGroup", true},
                                  {"active", true}}});
  const auto front = front_tab(tabs);
  ASSERT_TRUE(front);
  EXPECT_EQ(*front, (KeptTab{"other", "", "", 0, 3}));
  EXPECT_FALSE(front_tab(json::object()));
  EXPECT_FALSE(front_tab(json::array({tab("claude", "A", 0, 0, false)})));

  struct Case {
    KeptTab a, b;
    bool same;
  } cases[] = {
      {{"claude", "A", "r1", 0, 0}, {"claude", "B", "r1", 1, 1}, true},   // resources decide when both have one
      {{"claude", "A", "r1", 0, 0}, {"claude", "A", "r2", 0, 0}, false},
      {{"claude", "A", "", 0, 0}, {"claude", "A", "r2", 3, 3}, true},     // else the labels
      {{"claude", "A", "", 0, 0}, {"codex", "A", "", 0, 0}, false},       // never across kinds
  };
  for (const auto& c : cases) EXPECT_EQ(same_tab(c.a, c.b), c.same) << c.a.label << " / " << c.b.label;

  EXPECT_EQ(describe({"claude", "A", "", 0, 0}), "the Claude tab \"A\"");
  EXPECT_EQ(describe({"terminal", "bash", "", 0, 0}), "the terminal tab \"bash\"");
  EXPECT_EQ(describe({"other", std::string(70, 'x'), "", 0, 0}), "the tab \"" + std::string(60, 'x') + "\"");
}

TEST(TabKeepRules, TheFileIsCompactAndSorted) {
  EXPECT_EQ(kept_file_text({"claude", "A", "r%3D1", 0, 0}, std::nullopt, 5),
            R"({"at_ms":5,"folder":null,"group":0,"index":0,"kind":"claude","label":"A","resource":"r%3D1"})");
  EXPECT_EQ(kept_file_text({"codex", "B", "", 2, 1}, "/home/u/project", 7),
            R"({"at_ms":7,"folder":"/home/u/project","group":2,"index":1,"kind":"codex","label":"B","resource":""})");
}

TEST_F(TabKeepTest, RecordsTheFrontTabOnlyWhenItChanged) {
  editor_->folder = "/home/u/project";
  tab_keep_on_census(json::array({tab("codex", "B", 0, 1, false), tab("claude", "A", 1, 2, true, "r1")}));
  EXPECT_EQ(file_text(), R"({"at_ms":1700000000000,"folder":"/home/u/project","group":1,"index":2,"kind":"claude",)"
                         R"("label":"A","resource":"r1"})");
  EXPECT_EQ(load_kept(), (KeptTab{"claude", "A", "r1", 1, 2}));
  EXPECT_EQ(load_kept_folder(), "/home/u/project");

  // The same front tab in the same folder writes nothing; a new folder writes again.
  std::filesystem::remove(editor_->file);
  tab_keep_on_census(json::array({tab("claude", "A", 1, 2, true, "r1")}));
  EXPECT_FALSE(std::filesystem::exists(editor_->file));
  editor_->folder = std::nullopt;
  tab_keep_on_census(json::array({tab("claude", "A", 1, 2, true, "r1")}));
  EXPECT_FALSE(load_kept_folder());
  EXPECT_TRUE(load_kept());
  // No front tab: nothing changes.
  tab_keep_on_census(json::array({tab("claude", "A", 1, 2, false)}));
  EXPECT_EQ(load_kept()->label, "A");
}

TEST_F(TabKeepTest, BadFilesHoldNoTab) {
  for (const char* text : {"", "not json", "[]", R"({"label":"A"})", R"({"kind":3})"}) {
    std::ofstream(editor_->file) << text;
    EXPECT_FALSE(load_kept()) << text;
  }
  std::ofstream(editor_->file) << R"({"kind":"kimi","group":-1,"index":"2","folder":""})";
  EXPECT_EQ(load_kept(), (KeptTab{"kimi", "", "", 0, 0}));
  EXPECT_EQ(load_kept_folder(), "");
}

TEST_F(TabKeepTest, OpeningTheWindowOrSayingWhyNot) {
  recovery_tab_keep() = false;
  open_window("Tessaren started", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
  recovery_tab_keep() = true;
  open_window("Tessaren started", load_kept(), load_kept_folder());  // no file
  editor_->folder = "/b";
  open_window("the editor reload", KeptTab{"claude", "A", "", 0, 0}, "/a");
  EXPECT_FALSE(tab_keep_window_view());
  EXPECT_EQ(editor_->notes,
            (std::vector<std::string>{
                "keeping your tab in front is off in Settings > Recovery: after Tessaren started the editor shows "
                "whatever it restored",
                "no front tab was recorded before Tessaren started: nothing to keep in front",
                "the Claude tab \"A\" was in /a, and the editor now has /b open: nothing to keep in front after the "
                "editor reload"}));

  // An empty saved folder counts as none: the window opens, with its input watch.
  editor_->notes.clear();
  open_window("the editor reload", KeptTab{"claude", "A", "", 0, 0}, "");
  EXPECT_TRUE(tab_keep_window_view());
  EXPECT_EQ(editor_->notes, (std::vector<std::string>{"keeping the Claude tab \"A\" in front after the editor reload "
                                                      "(for 2 min, unless you pick a tab yourself)"}));
  ASSERT_EQ(editor_->spawned.size(), 1u);
  EXPECT_EQ(editor_->spawned.front().first, "tab keep input watch");
}

TEST_F(TabKeepTest, ARestartKeepsTheTabRecordedLast) {
  tab_keep_on_census(json::array({tab("kimi", "K", 0, 0, true)}));
  tab_keep_on_restart();
  ASSERT_TRUE(tab_keep_window_view());
  EXPECT_EQ(tab_keep_window_view()->tab.label, "K");
  // While the window is open the census records nothing.
  tab_keep_on_census(json::array({tab("codex", "B", 0, 1, true)}));
  EXPECT_EQ(load_kept()->label, "K");
}

TEST_F(TabKeepTest, PutsTheTabBackAfterAForeignTabStayedInFrontThreeSeconds) {
  open_for_a();
  codex_in_front();
  EXPECT_NE(log().find("[tab-keep] the Codex tab \"B\" came to the front 0 s after the editor reload (you were on "
                       "the Claude tab \"A\")"),
            std::string::npos);
  // The same foreign tab again: no second line, no second task while one runs.
  codex_in_front();
  EXPECT_EQ(test::count_of(log(), "came to the front"), 1u);
  ASSERT_EQ(editor_->spawned.size(), 1u);
  const auto before = editor_->now;
  EXPECT_EQ(run_spawned("restore"), 1);
  EXPECT_EQ(editor_->now - before, 3s);
  EXPECT_EQ(paths(), (std::vector<std::string>{R"(/tabs/reveal {"tid":"g0t0"})"}));
  const std::string put = "put the Claude tab \"A\" back in front (the Codex tab \"B\" had come forward 3 s after the "
                          "editor reload)";
  EXPECT_EQ(editor_->notes.back(), put);
  EXPECT_NE(log().find("[tab-keep] " + put), std::string::npos);
  EXPECT_EQ(tab_keep_window_view()->restores, 1u);
  EXPECT_FALSE(tab_keep_window_view()->restoring);
}

TEST_F(TabKeepTest, FocusesTheGroupOnlyWhenTheTabMovedToAnotherOfTheFirstEight) {
  struct Case {
    int kept_group, front_group;
    std::vector<std::string> posts;
  } cases[] = {
      {1, 0, {R"(/tabs/reveal {"tid":"g1t0"})",
              R"(/command {"command":"workbench.action.focusSecondEditorGroup","nowait":true})"}},
      {7, 0, {R"(/tabs/reveal {"tid":"g7t0"})",
              R"(/command {"command":"workbench.action.focusEighthEditorGroup","nowait":true})"}},
      {8, 0, {R"(/tabs/reveal {"tid":"g8t0"})"}},
      {2, 2, {R"(/tabs/reveal {"tid":"g2t0"})"}},
  };
  for (const auto& c : cases) {
    reset_tab_keep_for_tests();
    editor_->posts.clear();
    open_window("the editor reload", KeptTab{"claude", "A", "", static_cast<std::uint64_t>(c.kept_group), 0},
                std::nullopt);
    editor_->spawned.clear();
    codex_in_front(c.kept_group, c.front_group);
    run_spawned("restore");
    EXPECT_EQ(paths(), c.posts) << c.kept_group;
  }
}

TEST_F(TabKeepTest, StandsDownAtTheFirstSignOfAChoiceOrDoubt) {
  struct Case {
    std::string name;
    std::function<void(FakeEditor&)> arrange;
    std::string reason;
  } cases[] = {
      {"switched off", [](FakeEditor&) { recovery_enabled() = false; }, "turned off in Settings"},
      {"own tab action", [](FakeEditor& e) { e.action_ms = e.wall + 1; },
       "Tessaren opened or focused a tab on purpose since the reload, so the Codex tab \"B\" stays"},
      {"input in the page", [](FakeEditor& e) { e.inputs = {json(1734000000000)}; },
       "you clicked or typed in the editor after the reload, so the Codex tab \"B\" stays"},
      {"two twins elsewhere",
       [](FakeEditor& e) {
         e.tabs = json::array({tab("claude", "A", 0, 3), tab("claude", "A", 1, 0), tab("codex", "B", 0, 1, true)});
       },
       "2 tabs match the Claude tab \"A\" and none sits where it was, so it is not clear which one to show"},
      {"no answer",
       [](FakeEditor& e) {
         e.answer = [](const std::string&) {
           return std::expected<json, std::string>(std::unexpected("/tabs/reveal unreachable: refused"));
         };
       },
       "velk-vscode did not answer the reveal: /tabs/reveal unreachable: refused"},
      {"refused",
       [](FakeEditor& e) {
         e.answer = [](const std::string&) { return std::expected<json, std::string>(json{{"ok", false}}); };
       },
       "velk-vscode could not reveal the Claude tab \"A\": no reason given"},
      {"refused with a reason",
       [](FakeEditor& e) {
         e.answer = [](const std::string&) {
           return std::expected<json, std::string>(json{{"ok", false}, {"error", "no such tab"}});
         };
       },
       "velk-vscode could not reveal the Claude tab \"A\": no such tab"},
  };
  for (const auto& c : cases) {
    reset_tab_keep_for_tests();
    // Each case starts from a fresh editor that keeps the tab file the fixture chose.
    std::filesystem::path file = std::move(editor_->file);
    *editor_ = FakeEditor{};
    editor_->file = std::move(file);
    open_for_a();
    codex_in_front();
    c.arrange(*editor_);
    run_spawned("restore");
    const auto window = tab_keep_window_view();
    ASSERT_TRUE(window) << c.name;
    EXPECT_TRUE(window->stood_down) << c.name;
    EXPECT_EQ(editor_->notes.back(), "left the front tab alone: " + c.reason) << c.name;
    EXPECT_NE(log().find("[tab-keep] standing down: " + c.reason), std::string::npos) << c.name;
    // The next census discards the window and records again.
    tab_keep_on_census(*editor_->tabs);
    EXPECT_FALSE(tab_keep_window_view()) << c.name;
  }
}

TEST_F(TabKeepTest, AnActionAtTheOpeningMillisecondDoesNotCount) {
  open_for_a();
  editor_->action_ms = editor_->wall;
  codex_in_front();
  run_spawned("restore");
  EXPECT_EQ(tab_keep_window_view()->restores, 1u);
}

TEST_F(TabKeepTest, NothingToDoWhenTheTabCameBackOrIsGone) {
  open_for_a();
  codex_in_front();
  // Back within 3 s: the task finds A in front.
  editor_->tabs = json::array({tab("claude", "A", 0, 0, true), tab("codex", "B", 0, 1, false)});
  run_spawned("restore");
  // A closed, nothing of its kind at its place.
  codex_in_front();
  editor_->tabs = json::array({tab("codex", "B", 0, 1, true)});
  run_spawned("restore");
  EXPECT_TRUE(editor_->posts.empty());
  const auto window = tab_keep_window_view();
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->stood_down);
  EXPECT_EQ(window->restores, 0u);
}

TEST_F(TabKeepTest, StopsAfterTheThirdRestore) {
  open_for_a();
  for (int round = 0; round < 3; ++round) {
    codex_in_front();
    // A came back (the reveal worked): the next foreign tab is news again.
    EXPECT_EQ(run_spawned("restore"), 1);
    if (round < 2) tab_keep_on_census(json::array({tab("claude", "A", 0, 0, true), tab("codex", "B", 0, 1)}));
  }
  EXPECT_EQ(test::count_of(log(), "came to the front"), 3u);
  EXPECT_EQ(tab_keep_window_view()->restores, 3u);
  EXPECT_TRUE(tab_keep_window_view()->stood_down);
  EXPECT_NE(log().find("[tab-keep] stopped after 3 restores: something keeps moving the front tab"), std::string::npos);
  codex_in_front();
  EXPECT_FALSE(tab_keep_window_view());
  EXPECT_TRUE(editor_->spawned.empty());
}

TEST_F(TabKeepTest, TheWindowLastsTwoMinutesToTheNanosecond) {
  open_for_a();
  editor_->now += 120s;
  codex_in_front();  // exactly 120 s: still inside
  ASSERT_EQ(editor_->spawned.size(), 1u);
  editor_->spawned.clear();
  editor_->now += 1ns;
  codex_in_front();  // past it: discarded, and the census records
  EXPECT_FALSE(tab_keep_window_view());
  EXPECT_EQ(load_kept()->label, "B");
  EXPECT_EQ(log().find("keep window over"), std::string::npos);  // nothing was put back

  // A window with restores says so when it ends; a restore after its end stands down.
  reset_tab_keep_for_tests();
  open_for_a();
  codex_in_front();
  run_spawned("restore");
  editor_->now += 200s;
  tab_keep_on_census(*editor_->tabs);
  EXPECT_NE(log().find("[tab-keep] keep window over: the Claude tab \"A\" put back in front 1 time(s)"),
            std::string::npos);
  EXPECT_EQ(run(tab_keep_restore_once({"claude", "A", "", 0, 0}, editor_->now - 121s, 0)).text,
            "the 2 min keep window ended");
}

TEST_F(TabKeepTest, TheInputWatchMarksTheWindowAndEnds) {
  open_window("the editor reload", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
  editor_->inputs = {json(0), std::nullopt, json("x"), json(1)};
  EXPECT_EQ(run_spawned("input watch"), 1);
  EXPECT_TRUE(tab_keep_window_view()->user_input);
  EXPECT_NE(log().find("[tab-keep] you clicked or typed in the editor 2 s after it reloaded"), std::string::npos);
  // No input at all: it gives up after 15 s.
  reset_tab_keep_for_tests();
  open_window("the editor reload", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
  const auto started = editor_->now;
  run_spawned("input watch");
  EXPECT_FALSE(tab_keep_window_view()->user_input);
  EXPECT_GE(editor_->now - started, 15s);
  EXPECT_LT(editor_->now - started, 16s);
}

}  // namespace
}  // namespace td::ai
