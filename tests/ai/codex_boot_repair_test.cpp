// The boot repair of Codex tabs on a world the test scripts: the cached census, the chat frames'
// answers to the dead-page script, the editor's close, resume and new-tab answers, the history,
// the log's time-out check and the backend's probe. The test clock moves only when the code waits.

#include <deque>
#include <expected>
#include <limits>
#include <numeric>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/scripts.h"
#include "ai/history/history_listing.h"
#include "ai/mirror/codex_parked_heal.h"
#include "ai/mirror/reconnect_watcher.h"
#include "ai/mirror/recovery_switches.h"
#include "ai/mirror/tab_keep.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/new_tab_keybinding.h"
#include "base/appdata_fixture.h"
#include "base/base64.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "fixture_home.h"
#include "rig/codex_threads_on_disk.h"
#include "standin_extension.h"
#include "stopping_clock.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "wake_recorder.h"
#include "support/fresh_session_caches.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A census thread row.
json tab(const std::string& res, bool instantiated, json more = json::object()) {
  json row = {{"type", "codex"}, {"res", res}, {"instantiated", instantiated}};
  row.update(more);
  return row;
}
json census(std::vector<std::vector<json>> groups) {
  json out = {{"ok", true}, {"groups", json::array()}};
  for (auto& threads : groups) out["groups"].push_back({{"threads", threads}});
  return out;
}
json dead(const std::string& wid, bool visible = true) {
  return {{"td_cx_dead", true}, {"wid", wid}, {"visible", visible}};
}

struct StopLoop {};

struct World {
  json fresh_default = {{"ok", true}, {"groups", json::array()}};
  int puts = 0;  // fresh censuses, each stored as the thread cache
  // Each scan answers the next list; the last one repeats.
  std::deque<std::vector<json>> frames{{}};
  int scans = 0;
  int cleanups = 0;
  // How the workbench takes a close: without an entry the tab goes; {ok:false} with an error, its
  // close control is not found; {ok:false} alone, the click lands and the tab stays.
  std::map<std::string, json> close_answers;
  std::set<std::string> closed;  // the cached census's tabs the workbench no longer shows
  std::map<std::string, json> reopen_answers;  // default ok
  std::vector<std::string> calls;              // "close x", "resume x", "new"
  std::optional<json> history = json::array({"c1"});
  // The log's time-out check: each answers the next; the last one repeats. Its window in seconds is
  // recorded, and checked against `window` when that is set.
  std::deque<bool> timeouts{false};
  std::vector<std::int64_t> windows;
  std::optional<std::int64_t> window = 300;
  std::optional<json> report;
  int probes = 0;
  CodexOutcome swap_outcome = std::string("Codex backend switched 26.414 -> 26.415");
  CodexOutcome orphan_outcome = std::string("stopped");
  std::vector<std::int64_t> orphan_pids;
  std::int64_t swapped_at = 0;
  int swappers = 0;

  json answer_of(std::map<std::string, json>& answers, const std::string& key) {
    const auto found = answers.find(key);
    return found == answers.end() ? json{{"ok", true}} : found->second;
  }
  // The window of a time-out check, from its command ("N=<seconds>" leads the script it decodes).
  static std::int64_t window_of(const std::string& command) {
    const std::string encoded = command.substr(5, command.find(' ', 5) - 5);  // "echo <base64> | ..."
    const std::string script = base::base64_decode(encoded).value_or("");
    return std::stoll(script.substr(2, script.find('\n') - 2));
  }
};

// The workspace's answers to the repair's scripts, by their names: the log's time-out check and
// the backend's probe.
boost::asio::awaitable<std::optional<workspace::ExecResult>> scripted_workspace(std::shared_ptr<World> w,
                                                                               std::string name,
                                                                               std::string command) {
  if (name == "codex timeout check") {
    const std::int64_t window = World::window_of(command);
    if (w->window) {
      EXPECT_EQ(window, *w->window);
    }
    w->windows.push_back(window);
    const bool found = w->timeouts.front();
    if (w->timeouts.size() > 1) w->timeouts.pop_front();
    co_return workspace::ExecResult(found ? "RECENT\n" : "\n");
  }
  if (name == "codex runtime probe") {
    ++w->probes;
    if (!w->report) co_return workspace::ExecResult(std::unexpected(std::string("no backend")));
    co_return workspace::ExecResult("TDCXRT " + w->report->dump() + "\n");
  }
  ADD_FAILURE() << "unexpected workspace script: " << name;
  co_return std::nullopt;
}

class CodexBootRepair : public td::test::AppDataTest {
 protected:
  CodexBootRepair() { td::test::fresh_thread_cache(); }
  ~CodexBootRepair() override {
    td::test::fresh_thread_cache();
    td::test::fresh_history_report();  // a good history report is kept as the last one
  }

  void cycle() { run_on_tasks(repair.cycle(state)); }
  void scan(bool timeout_recent = false) { run_on_tasks(repair.scan_and_repair(state, timeout_recent)); }
  std::vector<std::string> calls() const { return world->calls; }
  // The census the thread cache holds, stamped on the repair's clock; none: an empty cache.
  void cache(const std::optional<json>& tree) {
    td::test::fresh_thread_cache();
    if (tree) ai_threads_cache_put(td::ai::process_thread_cache(), *tree, clock);
  }
  json cached() const { return ai_threads_cache_get(td::ai::process_thread_cache(), std::chrono::hours(1), clock).value_or(json()); }

  CodexRepairState state;
  std::shared_ptr<World> world = std::make_shared<World>();
  static SessionScriptRunner scripted(std::shared_ptr<World> w) {
    return {.run = [w](std::string name, std::string command, std::chrono::milliseconds) {
      return scripted_workspace(w, std::move(name), std::move(command));
    }};
  }
  // The backend: its probe and notices are the runtime's on the scripted workspace; the switch,
  // the orphan stop, when the last switch was and the swapper's start answer as the case says.
  CodexBackend scripted_backend() {
    CodexBackend backend = codex_backend(runtime);
    backend.swap = [w = world](json) -> boost::asio::awaitable<CodexOutcome> { co_return w->swap_outcome; };
    backend.recover_orphan = [w = world](std::int64_t pid) -> boost::asio::awaitable<CodexOutcome> {
      w->orphan_pids.push_back(pid);
      co_return w->orphan_outcome;
    };
    backend.swapped_at = [w = world] { return w->swapped_at; };
    backend.start_swapper = [w = world] { ++w->swappers; };
    return backend;
  }
  // The history report: the case's Codex conversations, or no answer.
  static std::function<boost::asio::awaitable<std::optional<json>>()> scripted_history(std::shared_ptr<World> w) {
    return [w]() -> boost::asio::awaitable<std::optional<json>> {
      if (!w->history) co_return std::nullopt;
      co_return json{{"codex", *w->history}, {"kimi", json::array()}};
    };
  }
  // The reopen: the resume brings the tab back, a new tab comes through the chord, as the case says.
  static std::function<boost::asio::awaitable<json>(std::string, std::string)> scripted_resume(std::shared_ptr<World> w) {
    return [w](std::string agent, std::string id) -> boost::asio::awaitable<json> {
      EXPECT_EQ(agent, "codex");
      w->calls.push_back("resume " + id);
      w->closed.erase(id);
      co_return w->answer_of(w->reopen_answers, id);
    };
  }
  static std::function<boost::asio::awaitable<json>(std::string)> scripted_new_tab(std::shared_ptr<World> w) {
    return [w](std::string agent) -> boost::asio::awaitable<json> {
      EXPECT_EQ(agent, "codex");
      w->calls.push_back("new");
      co_return w->answer_of(w->reopen_answers, "new");
    };
  }
  // The editor: a fresh census shows what the cache holds.
  static CensusRun scripted_census(std::shared_ptr<World> w, const base::Clock& clock) {
    return {.run = [w, &clock](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
      ++w->puts;
      co_return ai_threads_cache_get(td::ai::process_thread_cache(), std::chrono::hours(1), clock).value_or(w->fresh_default);
    }};
  }

  td::test::StoppingClock clock;
  // This test's own switches and the heal's hold, as a new process has them.
  RecoverySwitches switches;
  // A close looks again for the tab three times, a moment apart.
  static constexpr TabCloseTiming kQuickClose{.click_polls = 3, .click_gap = 1ms};
  CodexRuntime runtime{{.clock = clock, .scripts = scripted(world), .emit = [](std::string_view, const json&) {
                          return true;
                        }}};
  CodexRepair repair{{.clock = clock, .cache = td::ai::process_thread_cache(),
                      .backend = scripted_backend(),
                      .switches = switches,
                      .scripts = scripted(world),
                      .census = scripted_census(world, clock),
                      .frames = test::ScriptedFrameBus::bus(),
                       .extension = process_extension_client(),
                      .history = scripted_history(world),
                      .new_tab = scripted_new_tab(world),
                      .resume = scripted_resume(world)},
                     {.activation_poll = 1ms, .close = kQuickClose}};
  // The chat frames answer the dead-page script, the workbench clears the notifications, tabs
  // close and reopen as the case says.
  // On the frame bus: the chat frames answer the dead-page script; the workbench shows the
  // cached census's tabs, less those closed since (a close is its click on the tab's close control).
  test::ScriptedFrameBus frames_{[this, w = world](const std::string& script) -> std::vector<webview::FrameEval> {
    const testing::ClaudeEditorFrames editor = testing::ClaudeEditorFrames::at_code_server();
    if (script == "location.href") return {editor.workbench(editor.workbench_url)};
    if (script == workbench_iframes_script()) return {};
    if (script == codex_dead_page_script()) {
      ++w->scans;
      auto next = w->frames.front();
      if (w->frames.size() > 1) w->frames.pop_front();
      return testing::chat_view_answers(next);
    }
    json strip = json::array();
    const json census = cached();
    // No census cached (the parked heal's tests): the strip is empty.
    for (const auto& group : census.is_object() ? census.value("groups", json::array()) : json::array()) {
      for (const auto& row : group.value("threads", json::array())) {
        const std::string res = row.value("res", "");
        if (!w->closed.contains(res)) strip.push_back(res);
      }
    }
    if (script == tab_count_script()) return {editor.workbench(std::to_string(strip.size()))};
    if (script == tab_resources_script()) return {editor.workbench(strip.dump())};
    for (const auto& res : strip) {
      if (script != tab_close_script(res.get<std::string>())) continue;
      w->calls.push_back("close " + res.get<std::string>());
      const json answer = w->answer_of(w->close_answers, res);
      if (answer.contains("error")) return {editor.workbench("no-tab")};
      if (answer.value("ok", false)) w->closed.insert(res);
      return {editor.workbench("clicked")};
    }
    EXPECT_EQ(script, stale_codex_toasts_script());
    ++w->cleanups;
    return {editor.workbench("0")};
  }};
};

// The mirror's recovery as the Codex care reads it: none before one is noted, then recent for
// the window asked about, on the clock both are handed.
TEST(RecoveryEvent, RecentOnlyAfterOneIsNoted) {
  test::TestClock clock(test::TestClock::Mode::manual);
  RecoverySwitches switches;
  EXPECT_FALSE(recent_recovery_event(switches, clock, 30));
  note_recovery_event(switches, clock);
  EXPECT_TRUE(recent_recovery_event(switches, clock, 30));
  clock.advance(31s);
  EXPECT_FALSE(recent_recovery_event(switches, clock, 30));
}

// ---- front tab ----

TEST_F(CodexBootRepair, AFrontTabWithoutAViewIsRepairedAfterTwoCyclesEarlyAndThreeLater) {
  cache(census({{tab("c1", false, {{"active", true}}), tab("c2", true)}}));
  state.cycle = 1;
  scan();
  EXPECT_TRUE(calls().empty());
  state.cycle = 2;
  scan();
  EXPECT_EQ(calls(), (std::vector<std::string>{"close c1", "resume c1"}));
  EXPECT_NE(log_text().find("[ai-threads] codex repair: front tab c1 uninstantiated for 3 cycles with no webview "
                            "context (disposed renderer), repairing"),
            std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: c1 -> reopened ok"), std::string::npos);
  EXPECT_FALSE(state.front_stall.contains("c1"));
  EXPECT_EQ(world->puts, 1);  // the path's fresh census

  // A tab that loses its view in cycle 10 is repaired in cycle 12; a cycle with its view resets it.
  world->calls.clear();
  for (std::uint32_t c : {10u, 11u}) {
    state.cycle = c;
    scan();
  }
  cache(census({{tab("c1", true, {{"active", true}})}}));
  state.cycle = 12;
  scan();
  cache(census({{tab("c1", false, {{"active", true}})}}));
  for (std::uint32_t c : {13u, 14u}) {
    state.cycle = c;
    scan();
  }
  EXPECT_TRUE(calls().empty());
  state.cycle = 15;
  scan();
  EXPECT_EQ(calls(), (std::vector<std::string>{"close c1", "resume c1"}));
}

TEST_F(CodexBootRepair, ASpentFrontTabIsSkippedAndTheCycleStillEnds) {
  cache(census({{tab("c1", false, {{"active", true}})}}));
  state.cycle = 2;
  state.attempts["c1"] = 4;
  state.front_stall["c1"] = 1;
  scan();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(world->puts, 1);
  EXPECT_EQ(world->scans, 0);  // no dead-page scan after the front path
}

TEST_F(CodexBootRepair, AnUnreadableHistoryNeverClosesATab) {
  world->history = std::nullopt;  // the read failed or timed out
  cache(census({{tab("c1", false, {{"active", true}, {"wv_pool", {"w1"}}})}}));
  world->frames = {{dead("w1")}};
  state.cycle = 2;
  state.front_stall["c1"] = 1;
  scan(true);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(state.attempts.empty());
  EXPECT_NE(log_text().find("[ai-threads] codex repair: 1 front-dead tab(s) detected, but codex history is "
                            "unreadable (WSL waking?); keeping the dead tab(s) until a reopen is possible"),
            std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: 1 dead tab(s) detected, but codex history is unreadable"),
            std::string::npos);
  // An empty history is as good as none.
  world->history = json::array();
  EXPECT_FALSE(run_on_tasks(repair.repair_possible()));
  world->history = json::array({"x"});
  EXPECT_TRUE(run_on_tasks(repair.repair_possible()));
}

// The history as the program reads it for a repair, on a fixture workspace: a good read, then the
// workspace refuses to run anything. The plain read still answers the last good lists, but a
// repair is judged on a fresh read alone, so the tab that could not be reopened stays.
TEST_F(CodexBootRepair, ARefusedRunAfterAGoodHistoryReadClosesNoTab) {
  td::test::fresh_history_report();
  testing::FixtureHome home;
  td::test::put_codex_thread(home.home(), "c1", "Waiting work");
  // The history as the program reads it.
  CodexRepair reading{{.clock = clock, .cache = td::ai::process_thread_cache(),
                       .backend = scripted_backend(),
                       .switches = switches,
                       .scripts = scripted(world),
                       .census = scripted_census(world, clock),
                       .frames = test::ScriptedFrameBus::bus(),
                       .extension = process_extension_client(),
                       .history = [runner = home.runner()]() -> boost::asio::awaitable<std::optional<json>> {
                         co_return co_await ai_threads_extra_history_fresh(runner);
                       },
                       .new_tab = scripted_new_tab(world),
                       .resume = scripted_resume(world)},
                      {.close = kQuickClose}};
  EXPECT_TRUE(run_on_tasks(reading.repair_possible()));
  EXPECT_EQ(run_on_tasks(ai_threads_extra_history(home.runner()))["codex"].size(), 1u);

  home.fail_with("exec refused: the workspace is stopping");
  EXPECT_EQ(run_on_tasks(ai_threads_extra_history(home.runner()))["codex"].size(), 1u);  // the last good lists
  EXPECT_FALSE(run_on_tasks(reading.repair_possible()));
  // A front tab without a view for two cycles, a dead page of its own and an unattributable one
  // after a recent time-out, beside two live tabs holding drafts.
  cache(census({{tab("c1", false, {{"active", true}, {"wv", "w1"}}), tab("c2", true), tab("c3", true)}}));
  world->frames = {{dead("w1"), dead("")}};
  world->timeouts = {true};
  state.cycle = 2;
  state.front_stall["c1"] = 1;
  run_on_tasks(reading.scan_and_repair(state, true));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(state.attempts.empty());
  EXPECT_TRUE(state.orphans.empty());
  td::test::fresh_history_report();
}

// ---- background tabs ----

TEST_F(CodexBootRepair, BackgroundTabsAreRepairedOnlyAfterARecentTimeOut) {
  cache(census({{tab("c1", false), tab("new", false), tab("c3", true)}}));
  scan(false);
  EXPECT_TRUE(calls().empty());
  scan(true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"close c1", "resume c1", "close new", "new"}));
  EXPECT_NE(log_text().find("[ai-threads] codex repair: renderer_ready_timeout in the extension log + 2 "
                            "uninstantiated codex tab(s), repairing (background-tab path)"),
            std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: new -> reopened ok (background path)"), std::string::npos);
}

TEST_F(CodexBootRepair, TheLogIsAskedOnCycles1_8_15Only) {
  cache(census({{tab("c1", false)}}));
  world->timeouts = {true};
  for (int i = 0; i < 15; ++i) cycle();
  EXPECT_EQ(world->windows.size(), 3u);
  EXPECT_EQ(count_of(log_text(), "(background-tab path)"), 3u);
  // No Codex tab in the census: the log is never read.
  cache(census({{{{"type", "claude"}, {"res", "x"}}}}));
  state.cycle = 21;
  cycle();
  EXPECT_EQ(world->windows.size(), 3u);
}

// ---- dead pages ----

struct DeadCase {
  const char* name;
  json census;
  std::vector<json> frames;
  bool timeout;
  std::vector<std::string> closed;
  std::vector<const char*> lines;
};

TEST_F(CodexBootRepair, DeadPagesAreAttributedBeforeTabsAreClosed) {
  // A tab showing Codex's error page has no live composer, so the census has it without a web view.
  const DeadCase cases[] = {
      {"the page is the front web view of a tab without a live composer",
       census({{tab("c1", false, {{"active", true}, {"wv", "w1"}, {"wv_pool", {"w1"}}}), tab("c2", true)}}),
       {dead("w1")}, false, {"c1"}, {"[ai-threads] codex repair: 1 dead context(s), repairing 1 tab(s)"}},
      {"a pool match takes the group's tabs without a view only",
       census({{tab("c1", true, {{"active", true}, {"wv", "w0"}, {"wv_pool", {"w0", "w1"}}}),
                tab("c2", false, {{"wv_pool", {"w0", "w1"}}})},
               {tab("c3", false, {{"wv_pool", {"w9"}}})}}),
       {dead("w1")}, false, {"c2"}, {"[ai-threads] codex repair: 1 dead context(s), repairing 1 tab(s)"}},
      {"an attributed page never makes a tab with a live composer a candidate",
       census({{tab("c1", true, {{"active", true}, {"wv", "w1"}, {"wv_pool", {"w1"}}}), tab("c2", false)}}),
       {dead("w1")}, true, {}, {}},
      {"no id and no recent time-out: only logged",
       census({{tab("c1", true, {{"wv", "w1"}}), tab("c2", false)}}), {dead("")}, false, {},
       {"[ai-threads] codex repair: 1 dead context(s) but none owned by a current tab and no recent timeout in the "
        "log, ignoring"}},
      {"no id after a recent time-out: every tab is a candidate, web view or not",
       census({{tab("c1", true, {{"active", true}, {"wv", "w1"}}), tab("c2", true), tab("c3", false)}}),
       {dead("")}, true, {"c1"},
       {"[ai-threads] codex repair: 1 dead context(s) with no id to attribute + a recent renderer_ready_timeout: "
        "treating every codex tab as a candidate",
        "[ai-threads] codex repair: 1 dead context(s), repairing 3 tab(s)"}},
      {"a terminal tab owns a page but is not a candidate",
       census({{tab("t1", false, {{"tui", true}, {"wv_pool", {"w1"}}}), tab("c1", true)}}), {dead("w1")}, true, {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *world = World{};
    cache(c.census);
    world->frames = {c.frames, {}};  // after the first repair no error page is left
    world->timeouts = {c.timeout};
    state = {};
    clear_log();
    scan();
    std::vector<std::string> expected;
    for (const auto& res : c.closed) {
      expected.push_back("close " + res);
      expected.push_back("resume " + res);
    }
    EXPECT_EQ(calls(), expected);
    for (const char* line : c.lines) {
      EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    }
  }
}

TEST_F(CodexBootRepair, ASpentDeadTabIsReportedOncePerProcess) {
  cache(census({{tab("c1", false, {{"wv_pool", {"w1"}}})}}));
  world->frames = {{dead("w1")}};
  state.attempts["c1"] = 4;
  scan();
  scan();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(count_of(log_text(), "[ai-threads] codex repair: c1 is dead but its repair attempts are spent this run; "
                                 "reopen it from History (or restart TD) to reset"),
            1u);
}

TEST_F(CodexBootRepair, RepairStopsOnceNoVisibleErrorPageIsLeft) {
  const json pool = {{"wv_pool", {"w1", "w2"}}};
  cache(census({{tab("c1", false, pool), tab("c2", false, pool), tab("c3", false, pool)}}));
  // Still a visible error after the first repair, only a hidden one after the second.
  world->frames = {{dead("w1"), dead("w2")}, {dead("w2")}, {dead("w2", false)}};
  world->reopen_answers["c2"] = {{"ok", false}, {"error", "no such conversation"}};
  scan();
  EXPECT_EQ(calls(), (std::vector<std::string>{"close c1", "resume c1", "close c2", "resume c2"}));
  EXPECT_EQ(world->scans, 3);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: 2 dead context(s), repairing 3 tab(s)"), std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: c2 closed but reopen FAILED, will retry"), std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: no visible error page left, done"), std::string::npos);
  EXPECT_EQ(state.orphans, std::vector<std::string>{"c2"});
  EXPECT_EQ(state.attempts, (std::map<std::string, std::uint8_t>{{"c2", 1}}));
  // The reopened tab is recorded in the census and the notifications are cleared.
  EXPECT_EQ(world->cleanups, 1);
  EXPECT_EQ(cached()["codex_repaired"], json({{"count", 1}, {"ts", clock.unix_ms()}}));
  EXPECT_EQ(world->puts, 1);
}

TEST_F(CodexBootRepair, ARefusedCloseClosesNothingAndLeavesNoOrphan) {
  cache(census({{tab("c1", false, {{"wv", "w1"}}), tab("c2", false, {{"wv_pool", {"w1"}}})}}));
  world->frames = {{dead("w1")}};
  for (const char* res : {"c1", "c2"}) world->close_answers[res] = {{"ok", false}, {"error", "exec refused"}};
  scan();
  EXPECT_EQ(calls(), (std::vector<std::string>{"close c1", "close c2"}));
  EXPECT_EQ(world->scans, 1);  // no re-scan after a failed close
  EXPECT_TRUE(state.orphans.empty());
  EXPECT_NE(log_text().find("[ai-threads] codex repair: could not close c1, skipping"), std::string::npos);
  EXPECT_FALSE(cached().contains("codex_repaired"));
  EXPECT_EQ(world->cleanups, 0);  // tabs without a view, nothing reopened
}

TEST_F(CodexBootRepair, HealthyTabsOnlyClearTheNotifications) {
  cache(census({{tab("c1", true), tab("c2", true)}}));
  scan();
  scan();
  EXPECT_EQ(world->cleanups, 2);
  EXPECT_FALSE(cached().contains("codex_repaired"));
  EXPECT_EQ(world->puts, 0);
  EXPECT_TRUE(calls().empty());
  // Without a census nothing is looked at.
  cache(std::nullopt);
  scan();
  EXPECT_EQ(world->scans, 2);
}

// ---- the cycle ----

TEST_F(CodexBootRepair, SwitchesAndTheParkedHealHoldEveryCycleOff) {
  cache(census({{tab("c1", false)}}));
  note_recovery_event(switches, clock);
  switches.codex_care.store(false);
  cycle();
  switches.codex_care.store(true);
  switches.codex_panel_stalled.store(true);
  cycle();
  switches.codex_panel_stalled.store(false);
  switches.enabled.store(false);
  cycle();
  switches.enabled.store(true);
  switches.codex_heal_owns_until_ms.store(clock.unix_ms() + 1);
  cycle();
  EXPECT_EQ(state.cycle, 4u);
  EXPECT_EQ(world->probes + static_cast<int>(world->windows.size()) + world->scans, 0);
  switches.codex_heal_owns_until_ms.store(clock.unix_ms());
  cycle();
  EXPECT_EQ(world->probes, 1);  // a recent recovery event
}

TEST_F(CodexBootRepair, TheBackendStepRunsOnlyWithAReasonAndActsOnTheGate) {
  cache(census({{tab("c1", true)}}));
  state.cycle = 1;  // not a log cycle
  cycle();
  EXPECT_EQ(world->probes, 0);
  note_recovery_event(switches, clock);
  const json base = {{"installed", {"26.414.0", "26.415.1"}}, {"newer_installed", "26.415.1"},
                     {"running", "26.414.0"}, {"pid", 42}, {"alive", true}, {"socket_ok", true},
                     {"busy", json::array()}, {"attached", false}};
  world->report = base;
  cycle();
  EXPECT_EQ(world->probes, 1);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: Codex backend switched 26.414 -> 26.415"), std::string::npos);
  EXPECT_NE(log_text().find("Codex is back | Codex backend switched 26.414 -> 26.415. Reopening the Codex tabs that "
                            "were waiting."),
            std::string::npos);
  json busy = base;
  busy["busy"] = json::array({{{"id", "t1"}, {"title", "Fix"}}});
  world->report = busy;
  cycle();
  EXPECT_EQ(world->swappers, 1);
  json orphaned = base;
  orphaned["newer_installed"] = nullptr;
  orphaned["socket_ok"] = false;
  world->report = orphaned;
  world->orphan_outcome = std::unexpected(std::string("tried 2 min ago"));
  cycle();
  EXPECT_EQ(world->orphan_pids, std::vector<std::int64_t>{42});
  EXPECT_NE(log_text().find("[ai-threads] codex repair: orphaned backend not replaced: tried 2 min ago"),
            std::string::npos);
  json deferred = base;
  deferred["attached"] = true;
  world->report = deferred;
  cycle();
  cycle();
  EXPECT_EQ(count_of(log_text(), "[ai-threads] codex repair: " + codex_runtime_line(codex_runtime_gate(deferred))), 1u);
  world->report = std::nullopt;  // a failed probe ends only this step
  cycle();
  EXPECT_EQ(world->cleanups, 7);
}

TEST_F(CodexBootRepair, ASwitchIsFollowedUpOnce) {
  cache(census({{tab("c1", false), tab("new", false), tab("c3", true)}}));
  state.attempts = {{"c1", 3}, {"x", 4}};
  state.orphans = {"x"};
  world->swapped_at = static_cast<std::int64_t>(clock.unix_ms()) - 5;
  state.cycle = 2;
  cycle();
  EXPECT_EQ(calls(), (std::vector<std::string>{"close c1", "resume c1", "close new", "new"}));
  EXPECT_NE(log_text().find("[ai-threads] codex repair: backend switched, reopening 2 codex tab(s) that were waiting "
                            "on the old one"),
            std::string::npos);
  EXPECT_NE(log_text().find("[ai-threads] codex repair: 2 of 2 reopened after the switch"), std::string::npos);
  EXPECT_TRUE(state.attempts.empty());
  EXPECT_TRUE(state.orphans.empty());
  EXPECT_EQ(world->puts, 1);
  EXPECT_EQ(world->scans, 0);
  world->calls.clear();
  cycle();
  EXPECT_EQ(count_of(log_text(), "reopened after the switch"), 1u);

  // Unreadable history: the switch counts as seen, nothing is reopened, the scan goes on.
  world->history = std::nullopt;
  world->swapped_at += 1000;
  state.orphans = {"y"};
  cycle();
  EXPECT_EQ(state.last_switch_seen, world->swapped_at);
  EXPECT_TRUE(state.orphans.empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(CodexBootRepair, AFailedCloseInTheFollowUpLeavesAnOrphanThatIsRetriedThenGivenUp) {
  cache(census({{tab("c1", false)}}));
  world->swapped_at = 1;
  world->close_answers["c1"] = {{"ok", false}};
  state.cycle = 2;
  cycle();
  EXPECT_NE(log_text().find("[codex-runtime] could not close c1 (?), skipping"), std::string::npos);
  EXPECT_EQ(state.orphans, std::vector<std::string>{"c1"});
  world->reopen_answers["c1"] = {{"ok", false}};
  cycle();  // attempts 2
  cycle();  // 3
  cycle();  // 4
  EXPECT_EQ(state.attempts["c1"], 4);
  EXPECT_EQ(state.orphans, std::vector<std::string>{"c1"});
  cycle();
  EXPECT_NE(log_text().find("[ai-threads] codex repair: giving up on c1 after 4 attempts (reopen it from History)"),
            std::string::npos);
  EXPECT_TRUE(state.orphans.empty());
  EXPECT_EQ(count_of(std::accumulate(world->calls.begin(), world->calls.end(), std::string()), "resume c1"), 3u);

  // An orphan reopened on retry clears its count.
  state.orphans = {"c9"};
  cycle();
  EXPECT_NE(log_text().find("[ai-threads] codex repair: orphan c9 reopened on retry"), std::string::npos);
  EXPECT_FALSE(state.attempts.contains("c9"));
  // Unreadable history: the orphans wait without a count raised.
  state.orphans = {"c8"};
  world->history = std::nullopt;
  cycle();
  EXPECT_EQ(state.orphans, std::vector<std::string>{"c8"});
  EXPECT_FALSE(state.attempts.contains("c8"));
  EXPECT_NE(log_text().find("[ai-threads] codex repair: 1 orphan(s) waiting, but codex history is unreadable right "
                            "now (WSL waking?); retrying next cycle without burning attempts"),
            std::string::npos);
}

TEST_F(CodexBootRepair, TheTaskWaitsForActivationAndKeepsItsCadence) {
  clock.allow_waits(10, StopLoop{});
  auto task = boost::asio::co_spawn(base::task_executor(), repair.run(), boost::asio::use_future);
  if (!ai_threads_activated()) {
    // Parked: nothing runs and no wait of its own begins.
    EXPECT_EQ(task.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_TRUE(ai_threads_activate());
  }
  EXPECT_THROW(task.get(), StopLoop);
  // 12 s, then six 8 s pauses (before cycles 1..6), then 45 s.
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{12s, 8s, 8s, 8s, 8s, 8s, 8s, 45s, 45s, 45s, 45s}));
}

// ---- the parked heal ----

struct HealWorld {
  std::vector<std::int64_t> windows;
  std::deque<bool> timeouts{false};
};

class CodexParkedHeal : public CodexBootRepair {
 protected:
  CodexParkedHeal() {
    switches.codex_parked_heal_running.store(true);
    switches.codex_heal_owns_until_ms.store(std::numeric_limits<std::uint64_t>::max());
    td::test::WakeRecorder::installed().clear();
    answer_heal(200, json::object());
  }
  void heal() { run_on_tasks(healer.parked_heal()); }
  // velk-vscode answers the heal of the parked tabs so.
  void answer_heal(int status, const json& body) {
    extension_->behave("/codex/heal", {{"status", status}, {"body", body.dump()}});
  }
  // The heals velk-vscode was asked for so far, each a POST of an empty object.
  int heals() const {
    const auto asked = extension_->requests_to("/codex/heal");
    for (const json& request : asked) {
      EXPECT_EQ(request["method"], "POST");
      EXPECT_EQ(request["body"], json::object());
    }
    // The limit does not travel on the wire: what the heal is given is its options'.
    EXPECT_EQ(healer.options().heal_limit, 180s);
    return static_cast<int>(asked.size());
  }
  std::uint64_t owned_for() const { return switches.codex_heal_owns_until_ms.load() - clock.unix_ms(); }
  // What the heal told the user, as the wake notes carry it.
  static std::vector<std::string> notes() {
    std::vector<std::string> messages;
    for (const auto& [topic, message] : td::test::WakeRecorder::installed().notes()) {
      EXPECT_EQ(topic, "codex");
      messages.push_back(message);
    }
    return messages;
  }

  std::shared_ptr<HealWorld> hw = std::make_shared<HealWorld>();
  // The log's time-out check answers from the heal's own script, whatever its window.
  static SessionScriptRunner log_checks(std::shared_ptr<HealWorld> h, SessionScriptRunner before) {
    return {.run = [h, before = before.run](std::string name, std::string command, std::chrono::milliseconds limit)
                -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
      if (name != "codex timeout check") co_return co_await before(std::move(name), std::move(command), limit);
      h->windows.push_back(World::window_of(command));
      const bool found = h->timeouts.front();
      if (h->timeouts.size() > 1) h->timeouts.pop_front();
      co_return workspace::ExecResult(found ? "RECENT\n" : "\n");
    }};
  }
  CodexRepair healer{{.clock = clock, .cache = td::ai::process_thread_cache(),
                      .backend = scripted_backend(),
                      .switches = switches,
                      .scripts = log_checks(hw, scripted(world)),
                      .census = scripted_census(world, clock),
                      .frames = test::ScriptedFrameBus::bus(),
                       .extension = process_extension_client(),
                      .history = scripted_history(world),
                      .new_tab = scripted_new_tab(world),
                      .resume = scripted_resume(world)},
                     {.close = kQuickClose}};
  // velk-vscode, the stand-in editor extension over loopback HTTP; it heals with an empty answer
  // unless the case says otherwise.
  testing::StandInExtension extension_;
};

TEST_F(CodexParkedHeal, WithoutATimeOutTheLogIsCheckedTwiceAndTheTabsAreKept) {
  heal();
  EXPECT_EQ(hw->windows, (std::vector<std::int64_t>{60, 110}));
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{45s, 50s}));
  EXPECT_EQ(heals(), 0);
  EXPECT_EQ(owned_for(), 330'000u);
  EXPECT_FALSE(switches.codex_parked_heal_running.load());
}

TEST_F(CodexParkedHeal, AnAnsweredHealIsLoggedCleanedUpAndNoted) {
  struct Case {
    const char* name;
    std::deque<bool> timeouts;
    json answer;
    int cleanups;
    const char* note;
  };
  const Case cases[] = {
      {"healed at the first check", {true}, {{"healed", {"c1"}}, {"failed", json::array()}}, 2,
       "Codex timed out on 1 background tab(s) after the reload: reopened 1 in place"},
      {"only failures at the second check", {false, true}, {{"healed", json::array()}, {"failed", {"a", "b"}}}, 0,
       "Codex timed out on 2 background tab(s) after the reload: reopened 0 in place, 2 could not be reopened (open "
       "it from History)"},
      {"an empty answer", {true}, json::object(), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *hw = HealWorld{};
    td::test::WakeRecorder::installed().clear();
    hw->timeouts = c.timeouts;
    answer_heal(200, c.answer);
    world->cleanups = 0;
    clear_log();
    const int before = heals();
    heal();
    EXPECT_EQ(heals() - before, 1);
    EXPECT_EQ(hw->windows.size(), c.timeouts.size());
    EXPECT_EQ(world->cleanups, c.cleanups);
    EXPECT_NE(log_text().find("[ai-tabs] codex heal (parked): " + c.answer.dump()), std::string::npos);
    EXPECT_EQ(notes(), c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
    EXPECT_EQ(owned_for(), 330'000u);
  }
}

TEST_F(CodexParkedHeal, AFailedHealHandsTheTabsBackAtOnce) {
  hw->timeouts = {true};
  answer_heal(404, json::object());
  heal();
  EXPECT_EQ(notes(), std::vector<std::string>{"Codex timed out on a background tab, but velk-vscode could not heal "
                                               "it (update velk-vscode to 1.1.126 or later): /codex/heal -> 404 Not "
                                               "Found: {}"});
  EXPECT_EQ(owned_for(), 0u);
  EXPECT_FALSE(switches.codex_parked_heal_running.load());
}

TEST_F(CodexParkedHeal, CodexCareOffChecksNothing) {
  switches.codex_care.store(false);
  heal();
  EXPECT_TRUE(hw->windows.empty());
  EXPECT_EQ(owned_for(), 330'000u);
}

}  // namespace
}  // namespace td::ai
