// Tab keep against the editor where it reaches it: the mirror's tab list, the stand-in editor
// extension over loopback HTTP for the reveal and the group focus, the workbench page on the frame
// bus for the input hook, tab-keep.json and the editor's last folder in the test's own
// configuration folder, Tessaren's own tab actions and the wake-note channel. The keep's clocks
// move only when one of its tasks pauses on them (or the test moves them), and the test holds the
// tasks in their pauses until it lets them run, so each step of a window can be looked at.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/tab_keep.h"
#include "ai/pages/extension_client.h"
#include "core/ai/shared_stores.h"
#include "core/ai/terminal_launch.h"
#include "base/async_answer.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "claude_tab_editor.h"
#include "net/loopback_test_support.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "wake_recorder.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using workspace::testing::eventually;

// The HTTP client's connect failure names the milliseconds its attempt took, which differ between
// the test's own attempt and the program's.
std::string without_connect_time(const std::string& text) {
  static const std::regex took(R"( after \d+ ms)");
  return std::regex_replace(text, took, " after N ms");
}

json tab(std::string kind, std::string label, int group, int index, bool front = false, std::string resource = "") {
  json one = {{"kind", kind}, {"label", label}, {"groupIndex", group}, {"tabIndex", index},
              {"isActiveGroup", front}, {"active", front}};
  if (!resource.empty()) one["resource"] = resource;
  return one;
}

// The clock handed to the keep: its steady and wall time, and its tasks' pauses. A pause moves
// both by its length once it ends; a pause of a length the test holds lasts until the test lets
// pauses of that length run. The input watch pauses kTabKeepWatchStep at a time and the restore
// kTabKeepRestoreTick, which is how the test tells them apart.
class KeepClock final : public base::Clock {
 public:
  base::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  base::WallTime wall_now() const override { return base::WallTime(std::chrono::milliseconds(wall())); }
  std::uint64_t wall() const {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void set_wall(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ = ms;
  }
  // Moves the steady clock only, as time passing outside the keep's own pauses.
  void move(base::Duration span) {
    std::lock_guard lock(mutex_);
    now_ += span;
  }

  // Not a coroutine itself (g++ 12 frees a capturing lambda inside a co_await expression twice):
  // the clocks move as the pause ends, before the task goes on.
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    return base::await_answer<void>([this, span](base::Answer<void> go) { park(span, std::move(go)); });
  }
  // The keep blocks nowhere; a blocking wait just lets its length pass.
  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    passed(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    return true;
  }

  // Lets the pauses of this length end, those waiting now and those to come, until held again.
  void let_run(std::chrono::milliseconds span) {
    std::vector<base::Answer<void>> woken;
    {
      std::lock_guard lock(mutex_);
      running_.insert(span);
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->span != span) {
          ++it;
          continue;
        }
        woken.push_back(std::move(it->go));
        it = parked_.erase(it);
      }
    }
    for (const auto& go : woken) {
      passed(span);
      go();
    }
  }
  void hold(std::chrono::milliseconds span) {
    std::lock_guard lock(mutex_);
    running_.erase(span);
  }
  // How many tasks wait in a pause of this length.
  std::size_t waiting(std::chrono::milliseconds span) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(parked_, span, &Parked::span));
  }

 private:
  struct Parked {
    std::chrono::milliseconds span;
    base::Answer<void> go;
  };
  void park(std::chrono::milliseconds span, base::Answer<void> go) {
    {
      std::lock_guard lock(mutex_);
      if (!running_.contains(span)) {
        parked_.push_back(Parked{span, std::move(go)});
        return;
      }
    }
    passed(span);
    go();
  }
  void passed(std::chrono::milliseconds span) {
    std::lock_guard lock(mutex_);
    now_ += span;
    wall_ += static_cast<std::uint64_t>(span.count());
  }

  mutable std::mutex mutex_;
  base::TimePoint now_ = base::TimePoint{} + 100000h;
  std::uint64_t wall_ = 0;
  std::set<std::chrono::milliseconds> running_;
  std::vector<Parked> parked_;
};

// The workbench page as the frame bus shows it: it answers the input hook with the test's answers
// in turn (nothing: the script threw), then with 0, and counts how often it was asked. Other
// scripts (the page jobs an earlier test's tab stream left running) find no frame to run in.
struct KeepWorkbench {
  std::mutex mutex;
  std::deque<std::optional<json>> inputs;
  int asked = 0;

  std::vector<webview::FrameEval> answer(const std::string& script) {
    const auto frames = testing::ClaudeEditorFrames::at_code_server();
    if (script == "location.href") return {frames.workbench(frames.workbench_url)};
    if (script != tab_keep_input_hook_script()) return {};
    std::optional<json> next = json(0);
    {
      std::lock_guard lock(mutex);
      ++asked;
      if (!inputs.empty()) {
        next = inputs.front();
        inputs.pop_front();
      }
    }
    webview::FrameEval frame = frames.workbench();
    if (!next) {
      frame.ok = false;
      frame.value = "the page went away";
    } else if (next->is_string()) {
      frame.value = next->get<std::string>();
    } else {
      frame.value = next->dump();
      frame.json = true;
    }
    return {frame};
  }
};

class TabKeepTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    test::WakeRecorder::installed().clear();
    td::test::fresh_shared_stores();
    switches_on();
    reveal_answers(json{{"ok", true}});
    clock_.set_wall(1'700'000'000'000);
  }
  void TearDown() override {
    keep_.reset();
    switches_on();
    let_everything_end();
    test::WakeRecorder::installed().clear();
    td::test::fresh_shared_stores();
    ExtensionClientTest::TearDown();
  }

  // Both recovery switches back on, as at the program's start.
  void switches_on() {
    switches_.enabled = true;
    switches_.tab_keep = true;
  }
  // A new keep in place of the test's, with the switches on: the old keep's window goes with it.
  void fresh_keep() {
    keep_.emplace(switches_, actions_, test::ScriptedFrameBus::bus(), process_extension_client());
    switches_on();
  }
  // Closes the window and lets every task of the keep end (none has a window left to work on),
  // then holds the pauses again.
  void forget() {
    fresh_keep();
    let_everything_end();
    clock_.hold(kTabKeepWatchStep);
    clock_.hold(kTabKeepRestoreTick);
  }
  void let_everything_end() {
    clock_.let_run(kTabKeepWatchStep);
    clock_.let_run(kTabKeepRestoreTick);
    EXPECT_TRUE(keep_tasks_ended());
  }
  // The keep counts its tasks by the clock they run on, from their spawn to the end of their
  // frames, so this counts only the tasks this test started. (Every spawned task of the process is
  // no measure: an earlier test's tab stream leaves page jobs running for minutes.)
  bool keep_tasks_ended() const {
    return eventually([&] { return tab_keep_tasks_running(clock_) == 0; });
  }

  // Lets the restores started so far run to their end and holds the next; how many ran.
  std::size_t run_restore() {
    EXPECT_TRUE(eventually([&] { return clock_.waiting(kTabKeepRestoreTick) > 0; })) << "no restore started";
    const std::size_t started = clock_.waiting(kTabKeepRestoreTick);
    clock_.let_run(kTabKeepRestoreTick);
    EXPECT_TRUE(eventually([this] {
      const auto window = keep_->window_view();
      return !window || !window->restoring;
    }));
    clock_.hold(kTabKeepRestoreTick);
    return started;
  }
  // Whether the input watch of the window looked once and waits in its pause.
  bool watch_waits() {
    return eventually([&] { return clock_.waiting(kTabKeepWatchStep) == 1; });
  }

  void reveal_answers(const json& body) {
    ext_->behave("/tabs/reveal", {{"status", 200}, {"body", body.dump()}});
  }
  void inputs(std::deque<std::optional<json>> answers) {
    std::lock_guard lock(workbench_->mutex);
    workbench_->inputs = std::move(answers);
  }
  int hook_asked() {
    std::lock_guard lock(workbench_->mutex);
    return workbench_->asked;
  }
  // The folder the editor has open, as the workspace recorded it in the configuration folder.
  void open_folder(const std::optional<std::string>& folder) {
    const auto path = env_.appdata() / "editor-last-folder.json";
    std::filesystem::create_directories(path.parent_path());
    if (!folder) {
      std::filesystem::remove(path);
      return;
    }
    std::ofstream(path) << json{{"folder", *folder}}.dump();
  }
  // The mirror's tab list, as the tab stream stores it.
  void mirror(json tabs) {
    tabs_ = tabs;
    set_ai_tabs_mirror(std::move(tabs), base::system_clock().now());
  }

  std::string log() const { return env_.log(); }
  std::filesystem::path kept_file() const { return env_.appdata() / "tab-keep.json"; }
  std::string file_text() const { return test::read_file(kept_file()); }
  std::vector<std::string> notes() const {
    std::vector<std::string> messages;
    for (const auto& [topic, message] : test::WakeRecorder::installed().notes()) {
      EXPECT_EQ(topic, "tabs");
      messages.push_back(message);
    }
    return messages;
  }
  // The note after the first `seen`, once it came.
  std::string note_after(std::size_t seen) const {
    EXPECT_TRUE(eventually([&] { return notes().size() > seen; })) << "no note after " << seen;
    const auto all = notes();
    return all.size() > seen ? all[seen] : std::string();
  }
  // What the extension was asked to reveal and focus, from the `from`-th such request on (the
  // page jobs an earlier test's tab stream left running post other things).
  std::vector<std::string> paths(std::size_t from = 0) const {
    std::vector<std::string> out;
    std::size_t n = 0;
    for (const auto& request : ext_->requests()) {
      if (request["method"] != "POST") continue;
      if (request["path"] != "/tabs/reveal" &&
          !(request["path"] == "/command" && request["body"].value("command", "").starts_with("workbench.action.focus")))
        continue;
      if (n++ < from) continue;
      out.push_back(request["path"].get<std::string>() + " " + request["body"].dump());
    }
    return out;
  }

  // A window for the Claude tab "A" at g0t0 after the editor reload, its input watch held after
  // its first look: the watch is looked at on its own.
  void open_for_a() {
    keep_->open_window(clock_, "the editor reload", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
    ASSERT_TRUE(keep_->window_view().has_value());
    ASSERT_TRUE(watch_waits());
  }
  // B is in front of A and A sits where it was; the stream reports it.
  void codex_in_front(int a_group = 0, int b_group = 0) {
    mirror(json::array({tab("claude", "A", a_group, 0, false), tab("codex", "B", b_group, 1, true)}));
    keep_->on_census(clock_, tabs_);
  }

  workspace::testing::StandIn* ext_ = nullptr;
  json tabs_;
  std::string client_said_;  // what the extension client said when the extension was gone
  std::shared_ptr<KeepWorkbench> workbench_ = std::make_shared<KeepWorkbench>();
  test::ScriptedFrameBus frames_{[w = workbench_](const std::string& script) { return w->answer(script); }};
  // Handed to every call of the keep; its tasks all end in TearDown, before it goes.
  KeepClock clock_;
  // The keep's switches; they outlive its tasks, which all end in TearDown.
  RecoverySwitches switches_;
  // The tab actions the keep under test reads; none until a test notes one.
  std::shared_ptr<TabActions> actions_ = std::make_shared<TabActions>();
  // The keep under test; a fresh one replaces it where a test starts over.
  // It reads the input hook in the frames the test scripts.
  std::optional<TabKeep> keep_{std::in_place, switches_, actions_, test::ScriptedFrameBus::bus(), process_extension_client()};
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
  open_folder("/home/u/project");
  keep_->on_census(clock_, json::array({tab("codex", "B", 0, 1, false), tab("claude", "A", 1, 2, true, "r1")}));
  EXPECT_EQ(file_text(), fmt::format(R"({{"at_ms":{},"folder":"/home/u/project","group":1,"index":2,"kind":"claude",)"
                                     R"("label":"A","resource":"r1"}})",
                                     clock_.wall()));
  EXPECT_EQ(load_kept(), (KeptTab{"claude", "A", "r1", 1, 2}));
  EXPECT_EQ(load_kept_folder(), "/home/u/project");

  // The same front tab in the same folder writes nothing; a new folder writes again.
  std::filesystem::remove(kept_file());
  keep_->on_census(clock_, json::array({tab("claude", "A", 1, 2, true, "r1")}));
  EXPECT_FALSE(std::filesystem::exists(kept_file()));
  open_folder(std::nullopt);
  keep_->on_census(clock_, json::array({tab("claude", "A", 1, 2, true, "r1")}));
  EXPECT_FALSE(load_kept_folder());
  EXPECT_TRUE(load_kept());
  // No front tab: nothing changes.
  keep_->on_census(clock_, json::array({tab("claude", "A", 1, 2, false)}));
  EXPECT_EQ(load_kept()->label, "A");
}

TEST_F(TabKeepTest, BadFilesHoldNoTab) {
  std::filesystem::create_directories(kept_file().parent_path());
  for (const char* text : {"", "not json", "[]", R"({"label":"A"})", R"({"kind":3})"}) {
    std::ofstream(kept_file()) << text;
    EXPECT_FALSE(load_kept()) << text;
  }
  std::ofstream(kept_file()) << R"({"kind":"kimi","group":-1,"index":"2","folder":""})";
  EXPECT_EQ(load_kept(), (KeptTab{"kimi", "", "", 0, 0}));
  EXPECT_EQ(load_kept_folder(), "");
}

TEST_F(TabKeepTest, OpeningTheWindowOrSayingWhyNot) {
  switches_.tab_keep = false;
  keep_->open_window(clock_, "Tessaren started", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
  switches_.tab_keep = true;
  keep_->open_window(clock_, "Tessaren started", load_kept(), load_kept_folder());  // no file
  open_folder("/b");
  keep_->open_window(clock_, "the editor reload", KeptTab{"claude", "A", "", 0, 0}, "/a");
  EXPECT_FALSE(keep_->window_view());
  EXPECT_EQ(notes(),
            (std::vector<std::string>{
                "keeping your tab in front is off in Settings > Recovery: after Tessaren started the editor shows "
                "whatever it restored",
                "no front tab was recorded before Tessaren started: nothing to keep in front",
                "the Claude tab \"A\" was in /a, and the editor now has /b open: nothing to keep in front after the "
                "editor reload"}));
  EXPECT_EQ(hook_asked(), 0);

  // An empty saved folder counts as none: the window opens, with its input watch.
  test::WakeRecorder::installed().clear();
  keep_->open_window(clock_, "the editor reload", KeptTab{"claude", "A", "", 0, 0}, "");
  EXPECT_TRUE(keep_->window_view());
  EXPECT_EQ(notes(), (std::vector<std::string>{"keeping the Claude tab \"A\" in front after the editor reload "
                                               "(for 2 min, unless you pick a tab yourself)"}));
  EXPECT_TRUE(watch_waits());
  EXPECT_EQ(hook_asked(), 1);
  EXPECT_EQ(clock_.waiting(kTabKeepRestoreTick), 0u);
}

TEST_F(TabKeepTest, ARestartKeepsTheTabRecordedLast) {
  keep_->on_census(clock_, json::array({tab("kimi", "K", 0, 0, true)}));
  keep_->on_restart(clock_);
  ASSERT_TRUE(keep_->window_view());
  EXPECT_EQ(keep_->window_view()->tab.label, "K");
  EXPECT_TRUE(watch_waits());
  // While the window is open the census records nothing.
  keep_->on_census(clock_, json::array({tab("codex", "B", 0, 1, true)}));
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
  ASSERT_TRUE(eventually([&] { return clock_.waiting(kTabKeepRestoreTick) > 0; }));
  const std::size_t seen = notes().size();
  const auto before = clock_.now();
  EXPECT_EQ(run_restore(), 1u);
  EXPECT_EQ(clock_.now() - before, 3s);
  EXPECT_EQ(paths(), (std::vector<std::string>{R"(/tabs/reveal {"tid":"g0t0"})"}));
  const std::string put = "put the Claude tab \"A\" back in front (the Codex tab \"B\" had come forward 3 s after the "
                          "editor reload)";
  EXPECT_EQ(note_after(seen), put);
  EXPECT_NE(log().find("[tab-keep] " + put), std::string::npos);
  EXPECT_EQ(keep_->window_view()->restores, 1u);
  EXPECT_FALSE(keep_->window_view()->restoring);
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
    forget();
    const std::size_t sent = paths().size();
    keep_->open_window(clock_, "the editor reload", KeptTab{"claude", "A", "", static_cast<std::uint64_t>(c.kept_group), 0},
                std::nullopt);
    ASSERT_TRUE(watch_waits());
    codex_in_front(c.kept_group, c.front_group);
    run_restore();
    EXPECT_EQ(paths(sent), c.posts) << c.kept_group;
  }
}

TEST_F(TabKeepTest, StandsDownAtTheFirstSignOfAChoiceOrDoubt) {
  struct Case {
    std::string name;
    std::function<void()> before_open;  // none: nothing
    std::function<void()> arrange;      // once the foreign tab came forward
    std::string reason;
  } cases[] = {
      {"switched off", nullptr, [this] { switches_.enabled = false; }, "turned off in Settings"},
      // Tessaren focused a tab 1 ms after the window opened.
      {"own tab action",
       [this] {
         actions_->note(clock_);
         clock_.set_wall(actions_->last_ms() - 1);
       },
       [] {}, "Tessaren opened or focused a tab on purpose since the reload, so the Codex tab \"B\" stays"},
      {"input in the page", nullptr, [this] { inputs({json(1734000000000)}); },
       "you clicked or typed in the editor after the reload, so the Codex tab \"B\" stays"},
      {"two twins elsewhere", nullptr,
       [this] {
         mirror(json::array({tab("claude", "A", 0, 3), tab("claude", "A", 1, 0), tab("codex", "B", 0, 1, true)}));
       },
       "2 tabs match the Claude tab \"A\" and none sits where it was, so it is not clear which one to show"},
      {"refused", nullptr, [this] { reveal_answers(json{{"ok", false}}); },
       "velk-vscode could not reveal the Claude tab \"A\": no reason given"},
      {"refused with a reason", nullptr, [this] { reveal_answers(json{{"ok", false}, {"error", "no such tab"}}); },
       "velk-vscode could not reveal the Claude tab \"A\": no such tab"},
      // Last: the extension is gone for good. The reason carries what the client said.
      {"no answer", nullptr,
       [this] {
         ext_->stop();
         const auto answer = test::run_on_tasks(process_extension_client().post_json("/tabs/reveal", json{{"tid", "g0t0"}}, 10));
         ASSERT_FALSE(answer);
         EXPECT_TRUE(answer.error().starts_with("/tabs/reveal unreachable: ")) << answer.error();
         client_said_ = base::utf8_prefix(answer.error(), 120);
       },
       "velk-vscode did not answer the reveal: "},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh editor.
    forget();
    test::WakeRecorder::installed().clear();
    inputs({});
    client_said_.clear();
    // An earlier case's tab action is no later than this case's window opens.
    clock_.set_wall(std::max<std::uint64_t>(actions_->last_ms(), 1'700'000'000'000));
    reveal_answers(json{{"ok", true}});
    if (c.before_open) c.before_open();
    open_for_a();
    codex_in_front();
    c.arrange();
    const std::size_t seen = notes().size();
    run_restore();
    const std::string reason = c.reason + client_said_;
    const auto window = keep_->window_view();
    ASSERT_TRUE(window) << c.name;
    EXPECT_TRUE(window->stood_down) << c.name;
    EXPECT_EQ(without_connect_time(note_after(seen)), without_connect_time("left the front tab alone: " + reason)) << c.name;
    EXPECT_NE(without_connect_time(log()).find(without_connect_time("[tab-keep] standing down: " + reason)), std::string::npos)
        << c.name;
    // The next census discards the window and records again.
    keep_->on_census(clock_, tabs_);
    EXPECT_FALSE(keep_->window_view()) << c.name;
  }
}

TEST_F(TabKeepTest, AnActionAtTheOpeningMillisecondDoesNotCount) {
  actions_->note(clock_);
  clock_.set_wall(actions_->last_ms());
  open_for_a();
  codex_in_front();
  run_restore();
  EXPECT_EQ(keep_->window_view()->restores, 1u);
}

// A tab action noted in another owner's record after the window opened is not one this keep was
// handed: it restores as though none happened, and its own record stays empty.
TEST_F(TabKeepTest, ATabActionInAnotherRecordLeavesTheKeepRestoring) {
  TabActions elsewhere;
  elsewhere.note(clock_);
  clock_.set_wall(elsewhere.last_ms() - 1);
  open_for_a();
  codex_in_front();
  run_restore();
  EXPECT_EQ(keep_->window_view()->restores, 1u);
  EXPECT_FALSE(keep_->window_view()->stood_down);
  EXPECT_EQ(actions_->last_ms(), 0u);
}

TEST_F(TabKeepTest, NothingToDoWhenTheTabCameBackOrIsGone) {
  open_for_a();
  codex_in_front();
  // Back within 3 s: the task finds A in front.
  mirror(json::array({tab("claude", "A", 0, 0, true), tab("codex", "B", 0, 1, false)}));
  run_restore();
  // A closed, nothing of its kind at its place.
  codex_in_front();
  mirror(json::array({tab("codex", "B", 0, 1, true)}));
  run_restore();
  EXPECT_TRUE(paths().empty());
  const auto window = keep_->window_view();
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->stood_down);
  EXPECT_EQ(window->restores, 0u);
}

TEST_F(TabKeepTest, StopsAfterTheThirdRestore) {
  open_for_a();
  for (int round = 0; round < 3; ++round) {
    codex_in_front();
    // A came back (the reveal worked): the next foreign tab is news again.
    EXPECT_EQ(run_restore(), 1u);
    if (round < 2) keep_->on_census(clock_, json::array({tab("claude", "A", 0, 0, true), tab("codex", "B", 0, 1)}));
  }
  EXPECT_EQ(test::count_of(log(), "came to the front"), 3u);
  EXPECT_EQ(keep_->window_view()->restores, 3u);
  EXPECT_TRUE(keep_->window_view()->stood_down);
  EXPECT_NE(log().find("[tab-keep] stopped after 3 restores: something keeps moving the front tab"), std::string::npos);
  codex_in_front();
  EXPECT_FALSE(keep_->window_view());
  EXPECT_EQ(clock_.waiting(kTabKeepRestoreTick), 0u);
}

TEST_F(TabKeepTest, TheWindowLastsTwoMinutesToTheNanosecond) {
  open_for_a();
  clock_.move(120s);
  codex_in_front();  // exactly 120 s: still inside
  ASSERT_TRUE(eventually([&] { return clock_.waiting(kTabKeepRestoreTick) == 1; }));
  clock_.move(1ns);
  codex_in_front();  // past it: discarded, and the census records
  EXPECT_FALSE(keep_->window_view());
  EXPECT_EQ(load_kept()->label, "B");
  EXPECT_EQ(log().find("keep window over"), std::string::npos);  // nothing was put back

  // A window with restores says so when it ends; a restore after its end stands down.
  forget();
  open_for_a();
  codex_in_front();
  run_restore();
  clock_.move(200s);
  keep_->on_census(clock_, tabs_);
  EXPECT_NE(log().find("[tab-keep] keep window over: the Claude tab \"A\" put back in front 1 time(s)"),
            std::string::npos);
  EXPECT_EQ(test::run_on_tasks(keep_->restore_once(clock_, {"claude", "A", "", 0, 0}, clock_.now() - 121s, 0)).text,
            "the 2 min keep window ended");
}

TEST_F(TabKeepTest, TheInputWatchMarksTheWindowAndEnds) {
  inputs({json(0), std::nullopt, json("x"), json(1)});
  clock_.let_run(kTabKeepWatchStep);
  keep_->open_window(clock_, "the editor reload", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return hook_asked() > 0; }));  // the watch started
  ASSERT_TRUE(keep_tasks_ended());
  EXPECT_EQ(hook_asked(), 4);
  EXPECT_TRUE(keep_->window_view()->user_input);
  EXPECT_NE(log().find("[tab-keep] you clicked or typed in the editor 2 s after it reloaded"), std::string::npos);
  // No input at all: it gives up after 15 s.
  fresh_keep();
  const auto started = clock_.now();
  const int asked = hook_asked();
  keep_->open_window(clock_, "the editor reload", KeptTab{"claude", "A", "", 0, 0}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return hook_asked() > asked; }));
  ASSERT_TRUE(keep_tasks_ended());
  EXPECT_FALSE(keep_->window_view()->user_input);
  EXPECT_GE(clock_.now() - started, 15s);
  EXPECT_LT(clock_.now() - started, 16s);
}

}  // namespace
}  // namespace td::ai
