// A run-prompt's new Codex or Kimi conversation against an editor that answers where the real one
// does (the mirror's stores, the stand-in extension's tab list, the census run, the agent's extension
// command, the workbench and the chat web views with their chat boxes on the frame bus, the
// hooks' registry, the workspace's exec) and a clock that moves only when the road pauses or waits
// for the mirror: the fresh tab told apart from the others (mirror, extension list, census), the
// empty panel reused, claims kept, the chat box waited for, the typing retried once, a hook that
// proves the prompt, and the job's end on every road.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "ai/census/census_refresh.h"
#include "ai/inject/typist.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/wait_for_hooks.h"
#include "ai/pages/chat_contexts.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/mirror_signals.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/codex_kimi_thread.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_thread_command.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/settle_tasks.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "chat_box_view.h"
#include "claude_tab_editor.h"
#include "paced_clock.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "ai/unknown_tab_probes.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

json tab(int group, int index, const std::string& resource, bool active = false, const std::string& sid = "",
         const std::string& kind = "codex") {
  json row{{"groupIndex", group}, {"tabIndex", index}, {"kind", kind}, {"resource", resource}, {"active", active}};
  if (!sid.empty()) row["sessionId"] = sid;
  return row;
}
json census_of(std::vector<json> rows) { return {{"ok", true}, {"groups", {{{"threads", std::move(rows)}}}}}; }
json census_row(const std::string& tid, const std::string& type, const std::string& sid = "", bool tui = false) {
  return {{"tid", tid}, {"type", type}, {"sid", sid}, {"tui", tui}};
}

// The chat box every tab's web view ("wv-<tid>") shows once it mounts.
const ComposerLocation kBox{"codex", "", "textarea", "button.send"};
std::string webview_of(const std::string& tid) { return "wv-" + tid; }

// What the tab mirror stores: the rows, or nothing before its first census.
void show_mirror(const std::optional<std::vector<json>>& rows, bool live) {
  td::test::fresh_shared_stores();
  if (rows) set_ai_tabs_mirror(json(*rows), base::system_clock().now());
  set_ai_tabs_mirror_connected(live);
}

// The editor as the road sees it. Everything is read and changed under one lock: the road runs on
// the task threads, the test reads afterwards. The mirror's rows go to the mirror's own store and
// the extension's to the stand-in extension (before the open, then after it); the fixture below
// puts each answer where the editor gives it.
struct Editor {
  std::mutex mutex;
  bool live = true;
  bool opened = false;
  bool gathered = false;  // the open read the home group before its command: not a fast open
  std::optional<std::vector<json>> ext_before, ext_after, mirror_before, mirror_after;
  std::deque<std::optional<json>> censuses;  // each fresh census in turn; the last one stays
  json open_answer = {{"ok", true}};
  std::vector<json> open_bodies;
  int census_calls = 0, locate_calls = 0;
  // Whether the chat box shows at each look for it (by index): the box, or nothing.
  std::function<std::optional<ComposerLocation>(int)> locate = [](int) { return kBox; };
  bool locate_hangs_first = false;  // the first look's workbench answer never comes
  bool box = false;                 // what the chat web view shows at the latest look
  // What the chat box does with each typing in turn, the last one staying: {"ok": true} takes it
  // (typed, and sent when asked), "hangs" never answers, any other answer refuses it so.
  std::deque<json> injects;
  std::vector<std::string> typed_into;
  std::function<void()> on_inject;
  json focus_answer;  // null: {"ok": true, "tid": <tid>}

  // Before a run: the mirror as it is before the open.
  void arrange() {
    std::lock_guard l(mutex);
    opened = false;
    gathered = false;
    show_mirror(mirror_before, live);
  }
  void gather() {
    std::lock_guard l(mutex);
    gathered = true;
  }
  // The open as the agent's extension command answers it: the tabs change when it succeeds.
  json open(const std::string& kind) {
    std::lock_guard l(mutex);
    open_bodies.push_back({{"type", kind}, {"fast", !gathered}});
    opened = base::json_true(open_answer, "ok");
    if (opened) show_mirror(mirror_after, live);
    return open_answer;
  }
  // The mirror's rows from now on (the agent moved its tab).
  void reshow(std::vector<json> rows) {
    mirror_after = std::move(rows);
    show_mirror(mirror_after, live);
  }

  // One look for the chat box: whether its workbench answer hangs.
  bool look() {
    std::lock_guard l(mutex);
    const int call = locate_calls++;
    box = locate(call).has_value();
    return locate_hangs_first && call == 0;
  }
  // Every tab's chat web view, each showing the box or not as the latest look found it.
  std::vector<json> chat_views() {
    std::lock_guard l(mutex);
    std::vector<json> views;
    for (int group = 0; group < 2; ++group) {
      for (int index = 0; index < 5; ++index) {
        views.push_back({{"webview_id", webview_of(fmt::format("g{}t{}", group, index))}, {"composer", box},
                         {"composer_sel", kBox.composer}, {"submit_sel", kBox.submit}, {"title", "Codex"}});
      }
    }
    return views;
  }

  json census() {
    std::lock_guard l(mutex);
    ++census_calls;
    std::optional<json> answer;
    if (!censuses.empty()) {
      answer = censuses.front();
      if (censuses.size() > 1) censuses.pop_front();
    }
    return answer.value_or(json{{"ok", false}, {"error", "the census did not answer in time"}});
  }
  // One typing into the chat box of the tab whose web view it names: what the box does with it.
  json type(const testing::Typing& typing) {
    std::function<void()> hook;
    json answer;
    {
      std::lock_guard l(mutex);
      typed_into.push_back(typing.webview_id.substr(webview_of("").size()));
      answer = injects.empty() ? json{{"ok", true}} : injects.front();
      if (injects.size() > 1) injects.pop_front();
      hook = on_inject;
    }
    if (hook) hook();
    return answer;
  }
  // Whether the next typing hangs, taking it when it does.
  bool typing_hangs(const testing::Typing& typing) {
    {
      std::lock_guard l(mutex);
      if (injects.empty() || injects.front() != json("hangs")) return false;
    }
    (void)type(typing);
    return true;
  }
  json focus(const std::string& tid) {
    std::lock_guard l(mutex);
    return focus_answer.is_null() ? json{{"ok", true}, {"tid", tid}} : focus_answer;
  }
};

// Codex's first-run passes the frames were asked for.
int first_run_passes(const test::ScriptedFrameBus& frames) {
  int passes = 0;
  for (const std::string& script : frames.scripts()) {
    if (script.find(codex_first_run_script()) != std::string::npos) ++passes;
  }
  return passes;
}

// The extension's tab list comes over real HTTP from the stand-in editor extension.
class CodexKimiThread : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    // No page search goes past the frame bus.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = workspace::testing::free_port();
    ports.cdp = workspace::testing::free_port();
    base::set_runtime_ports(ports);
    td::test::fresh_hook_sessions();
    td::test::fresh_thread_cache();
    (void)ai_tabs_mirror_take_reconnect();
  }
  void TearDown() override {
    base::wait_for_spawned_tasks(5s);
    td::test::fresh_shared_stores();
    td::test::fresh_thread_cache();
    ExtensionClientTest::TearDown();
  }

  // What GET /tabs answers from now on: the rows, or a failure when none.
  void list(const std::optional<std::vector<json>>& rows) {
    if (!rows) {
      ext_->behave("/tabs", {{"status", 500}, {"body", R"({"ok":false})"}});
      return;
    }
    ext_->behave("/tabs");
    const auto peers = workspace::testing::TestMachine::shared().peers();
    const auto answer = workspace::extension_exchange(*peers, workspace::ExtensionExchange{
        .method = "POST", .port = ext_->port(), .path = "/__standin/tabs", .json_body = json{{"tabs", *rows}}.dump(),
        .total_limit = 5000ms});
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
  }
  std::size_t tab_reads() const { return ext_->requests_to("/tabs").size(); }
  // The first-run seeds the workspace was sent, as the stand-in's command route took them.
  std::vector<std::string> seeds_sent() const {
    std::vector<std::string> seeds;
    for (const json& request : ext_->requests_to("/exec")) {
      const std::string command = request["body"].value("command", "");
      for (const char* kind : {"claude", "kimi", "antigravity"}) {
        if (command == first_run_seed_command(kind)) seeds.push_back(command);
      }
    }
    return seeds;
  }
  std::string log_text() const { return env_.log(); }

  // Before a run: the editor as it is before the open, and the agent's command answering as it will.
  void arrange() {
    editor_.arrange();
    list(editor_.ext_before);
    if (base::json_true(editor_.open_answer, "ok")) {
      ext_->behave("/command");
    } else {
      ext_->behave("/command", {{"status", 200}, {"body", editor_.open_answer.dump()}});
    }
  }

  json run(const std::string& job, const std::string& kind = "codex", bool submit = true) {
    ai_job_open(jobs_, delivery_.clock(), job, {{"new", true}, {"type", kind}});
    arrange();
    return ::td::test::run_on_tasks(ai_threads_new_codex_kimi_thread(threads_, job, kind, "hello", submit));
  }
  NewThreadRoad road_of_test_owner() {
    return [this](RunPromptRequest request, std::string type) {
      return codex_kimi_thread_road(threads_, std::move(request), std::move(type));
    };
  }
  json job_of(const std::string& job) { return ai_threads_backend_job(jobs_, job).value_or(json::object()); }
  // A hook of a session heard that many milliseconds later on the road's clock.
  void hook_at(std::uint64_t ms, const std::string& sid, const std::string& event = "SessionStart") {
    open_clock_.advance(std::chrono::milliseconds(ms));
    ai_threads_recent_hook_session_note(open_clock_, "codex", sid, event);
  }
  int first_runs() const { return first_run_passes(frames_); }

  Editor editor_;
  workspace::testing::StandIn* ext_ = nullptr;
  // The agent's own extension command at the stand-in extension opens the tab: what it changes
  // shows once the road or the open next looks (its clock, the watch's first pause), where the page
  // listeners report the new tab too. The new-thread request runs as it is.
  void catch_up() {
    const auto commands = ext_->requests_to("/command");
    for (std::size_t n = commands_seen_.exchange(commands.size()); n < commands.size(); ++n) {
      editor_.open(commands[n]["body"].value("command", "") == "kimi.openInTab" ? "kimi" : "codex");
      if (editor_.opened) list(editor_.ext_after);
    }
  }
  std::atomic<std::size_t> commands_seen_{0};
  // The clock of the open and the road: every reading and every wait catches up with the commands,
  // and the open's watch's passes (the only waits of a millisecond) report the new tab once it is
  // there. The mirror stays silent: each of the road's waits for it takes its whole limit.
  class EditorClock final : public base::Clock {
   public:
    explicit EditorClock(CodexKimiThread& test)
        : test_(test), paced_([&test](base::Duration pause) {
            test.catch_up();
            if (pause != 1ms) return;
            std::lock_guard l(test.editor_.mutex);
            if (test.editor_.opened) {
              ai_threads_dom_events_push(td::ai::process_thread_cache(), json{{"event", "tab_opened"}, {"received_ms", test.open_clock_.unix_ms()}});
            }
          }) {}
    base::TimePoint now() const override {
      test_.catch_up();
      return paced_.now();
    }
    base::WallTime wall_now() const override { return paced_.wall_now(); }
    // Moves time on without a wait (a test's own step).
    void advance(base::Duration by) { paced_.advance(by); }
    boost::asio::awaitable<void> sleep_for(base::Duration duration) override { return paced_.sleep_for(duration); }
    bool block_for(base::Duration duration, std::stop_token stop = {}) override {
      return paced_.block_for(duration, stop);
    }

   private:
    CodexKimiThread& test_;
    testing::PacedClock paced_;
  };
  EditorClock open_clock_{*this};
  // The settle task the open leaves, and the settle of a staged name after the typing, read a
  // workbench that answers nothing and refresh the census apart from the road's.
  const CensusRefreshSource refused_refresh_{
      td::ai::process_thread_cache(),
      []() -> boost::asio::awaitable<json> { co_return json{{"ok", false}}; },
      []() -> boost::asio::awaitable<json> { co_return json{{"ok", false}}; }};
  // The editor's census, as the road and the open read it from their owner.
  const CensusRun editor_census_{.run = [this](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
    // Right after the heal's look at the extension comes the open's read of the home group,
    // which only an open that is not fast makes; that census is the open's, not the road's.
    const auto asked = ext_->requests();
    if (!asked.empty() && asked.back()["path"] == "/extensions") {
      editor_.gather();
      co_return json{{"ok", false}, {"error", "the census did not answer in time"}};
    }
    co_return editor_.census();
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The typing's pauses last no time; a parked job's watcher ends soon after the test.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = editor_census_, .refresh = refused_refresh_, .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.dom = testing::kNoDomPauses, .hooks = HookWaitOptions{.quiet = 50ms, .still = 1ms}}};
  // The editor's frames on the frame bus. The stand-in extension has no reveal, so the focus
  // clicks the tab in the workbench. The workbench's census shows each tab on its chat web view;
  // every look for the box asks it, and a look whose answer hangs is cut off by the locate's
  // bound. The chat web views answer whether their box is there; no chat web view shows a
  // first-run page. The box answers a typing as the editor says (one that hangs is cut off by the
  // typing's bound) and the scripts after it as a box that took it.
  test::ScriptedFrameBus frames_{
      [this](const std::string& script) -> std::vector<webview::FrameEval> {
        const auto workbench = [](std::string value) {
          return testing::ClaudeEditorFrames::at_code_server().workbench(std::move(value));
        };
        if (const auto click = testing::tab_click_of(script)) return {workbench(editor_.focus(click->tid()).dump())};
        if (testing::is_census_tabs_script(script)) {
          json threads = json::array();
          for (int group = 0; group < 2; ++group) {
            for (int index = 0; index < 5; ++index) {
              threads.push_back(
                  {{"tid", fmt::format("g{}t{}", group, index)}, {"type", "codex"},
                   {"wv", webview_of(fmt::format("g{}t{}", group, index))}});
            }
          }
          return {workbench(census_of({threads.begin(), threads.end()}).dump())};
        }
        if (script == chat_context_script()) return testing::chat_view_answers(editor_.chat_views());
        if (const auto typing = testing::typing_of(script)) {
          const json answer = editor_.type(*typing);
          return testing::chat_view_answers(
              {base::json_true(answer, "ok") ? testing::typed_answer(*typing) : testing::refused_answer(answer)});
        }
        return testing::chat_view_answers(testing::box_answers_after_typing(script));
      },
      [this](const std::string& script) {
        if (const auto typing = testing::typing_of(script)) return editor_.typing_hangs(*typing);
        return testing::is_census_tabs_script(script) && editor_.look();
      }};
  // The settle task the open leaves waits two milliseconds. One collection per first-run pass: its
  // three-second budget is spent by the first pause.
  NewThreads threads_{{.clock = open_clock_, .census = editor_census_, .delivery = delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = refused_refresh_, .probes = testing::unknown_tab_probes()},
                      {.settle = SettleOptions{2ms, 2ms, 2ms, 2ms},
                       .watch = NewTabWatchOptions{.quick_pass = 1ms, .slow_pass = 1ms, .retry_pass = 1ms},
                       .first_run = FirstRunOptions{.second = 1ms, .codex_cycle = 5ms},
                       // A look asks the stand-in extension for its tabs first; the typing's limit is far
                       // past a typing the chat box answers, however busy the machine.
                       .codex_kimi = CodexKimiThreadOptions{.locate_limit = 1500ms, .inject_limit = 2s}}};
};

TEST_F(CodexKimiThread, AFreshTabOnTheMirrorIsTypedIntoAndTheJobParkedForTheHooks) {
  const json old = tab(0, 0, "openai-codex://route/local/old", false, "s-old");
  const json fresh = tab(0, 1, "openai-codex://route/local/new-1", true);
  editor_.ext_before = editor_.mirror_before = std::vector<json>{old};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{old, fresh};

  const json answer = run("j");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "submitted") << "parked for the hooks";
  EXPECT_EQ(answer["tid"], "g0t1");
  EXPECT_EQ(answer["target"], "new");
  EXPECT_EQ(editor_.open_bodies, (std::vector<json>{{{"type", "codex"}, {"fast", true}}}));
  EXPECT_EQ(editor_.typed_into, std::vector<std::string>{"g0t1"});
  EXPECT_EQ(job_of("j")["tid"], "g0t1");
  EXPECT_EQ(job_of("j")["adopted_empty_panel"], false);
  EXPECT_TRUE(threads_.used_panels().contains("openai-codex://route/local/new-1"));
  EXPECT_FALSE(threads_.claims().contains("g0t1")) << "the claim ends with the typing";
  EXPECT_TRUE(delivery_.inject_lock().try_lock().has_value()) << "the delivery lock is free again";
  EXPECT_NE(log_text().find("[ai-threads] run-prompt codex j: tab g0t1 after 0ms (mirror_live=true, "
                            "adopted_empty=false)"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("[ai-threads] run-prompt codex j: /tabs snapshot in 0ms (1 codex tabs)"),
            std::string::npos);

  // Not sent: finished through the settle, never parked.
  editor_.opened = false;
  const auto kimi = [](std::vector<json> rows) {
    for (json& row : rows) row["kind"] = "kimi";
    return rows;
  };
  editor_.ext_after = editor_.mirror_after = kimi({old, fresh, tab(1, 0, "openai-codex://route/local/new-2")});
  editor_.ext_before = editor_.mirror_before = kimi({old, fresh});
  const json unsent = run("k", "kimi", false);
  EXPECT_EQ(unsent["state"], "delivered") << unsent.dump();
  EXPECT_EQ(unsent["tid"], "g1t0");
  EXPECT_EQ(unsent["_hints"]["note"],
            "Delivered into the new thread the user picked. Watch it with GET /ai-threads/wait or the census.");
}

TEST_F(CodexKimiThread, TheFocusAnswerIsLoggedToItsFirst160Characters) {
  const json old = tab(0, 0, "openai-codex://route/local/old", false, "s-old");
  const json fresh = tab(0, 1, "openai-codex://route/local/new-1", true);
  editor_.ext_before = editor_.mirror_before = std::vector<json>{old};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{old, fresh};
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // é: two bytes, one character
  editor_.focus_answer = {{"note", accents}, {"ok", true}};

  EXPECT_EQ(run("j")["ok"], true);
  // {"note":" is 9 characters: 151 of the accents follow, none of them cut in two.
  std::string shown = R"({"note":")";
  for (int i = 0; i < 151; ++i) shown += "\xC3\xA9";
  EXPECT_NE(log_text().find("run-prompt codex j: focus g0t1 -> " + shown + "\n"), std::string::npos) << log_text();
}

TEST_F(CodexKimiThread, OnlyAnActiveUnusedUnclaimedEmptyPanelWithoutASessionIsReused) {
  struct Case {
    const char* what;
    json row;
    std::function<void()> arrange;
    bool reused;
  };
  const std::string panel = "openai-codex://route/panel/new";
  const std::vector<Case> cases = {
      {"active and empty", tab(0, 2, panel, true), [] {}, true},
      {"in the background", tab(0, 2, panel, false), [] {}, false},
      {"with a session", tab(0, 2, panel, true, "s-1"), [] {}, false},
      {"used before", tab(0, 2, panel, true), [&] { threads_.used_panels().insert(panel); }, false},
      {"claimed", tab(0, 2, panel, true), [&] { threads_.claims().insert("g0t2"); }, false},
      {"a session in the recent census", tab(0, 2, panel, true),
       [] { ai_threads_cache_put(td::ai::process_thread_cache(), census_of({census_row("g0t2", "codex", "s-9")}), base::system_clock()); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    editor_.open_bodies.clear();
    td::test::fresh_thread_cache();
    editor_.opened = false;
    threads_.claims().clear();
    threads_.used_panels().clear();
    c.arrange();
    editor_.ext_before = editor_.mirror_before = std::vector<json>{c.row};
    editor_.ext_after = editor_.mirror_after = std::vector<json>{c.row, tab(1, 0, "openai-codex://route/local/x")};
    const std::string job = "j" + std::to_string(n++);
    const json answer = run(job, "codex", false);
    EXPECT_EQ(editor_.open_bodies.empty(), c.reused);
    EXPECT_EQ(answer["tid"], c.reused ? "g0t2" : "g1t0") << answer.dump();
    EXPECT_EQ(job_of(job)["adopted_empty_panel"], c.reused);
    if (c.reused) {
      EXPECT_EQ(answer["new_thread"], (json{{"ok", true}, {"reused_empty_panel", true}}));
    }
  }
}

TEST_F(CodexKimiThread, AFailedOpenOrNoFreshTabTypesNothing) {
  editor_.ext_before = editor_.mirror_before = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  editor_.open_answer = {{"ok", false}, {"error", "no command"}};
  const json failed = run("f");
  EXPECT_EQ(failed["state"], "open_failed");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "could not open a new codex thread");
  EXPECT_EQ(failed["new_thread"]["error"],
            R"(velk-vscode refused chatgpt.newCodexPanel: {"error":"no command","ok":false})");
  EXPECT_TRUE(delivery_.inject_lock().try_lock().has_value());

  // The mirror shows nothing new for 15 s; the extension's list is read once after 5 s, and has
  // more rows than the silent mirror, so the mirror is asked to reconnect.
  editor_.open_answer = {{"ok", true}};
  editor_.ext_after = editor_.ext_before;
  editor_.mirror_after = std::vector<json>{};
  const std::size_t reads = tab_reads();
  const json none = run("n");
  EXPECT_EQ(none["state"], "tab_not_found") << none.dump();
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["delivered"], false);
  EXPECT_EQ(none["mirror"], true);
  EXPECT_EQ(tab_reads() - reads, 2u) << "the snapshot and one look after 5 s";
  EXPECT_TRUE(ai_tabs_mirror_take_reconnect());
  EXPECT_TRUE(editor_.typed_into.empty());
  EXPECT_NE(log_text().find("tab NOT FOUND after 15000ms (mirror_live=true, adopted_empty=false)"), std::string::npos)
      << log_text();

  // After the 15 s an active empty panel is still adopted.
  editor_.opened = false;
  editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a"),
                                           tab(0, 1, "openai-codex://route/panel/new", true)};
  editor_.ext_before = editor_.mirror_before = editor_.mirror_after;
  editor_.ext_before->at(1)["active"] = false;  // not reusable before the open
  editor_.mirror_before = editor_.ext_before;
  const json late = run("l", "codex", false);
  EXPECT_EQ(late["tid"], "g0t1") << late.dump();
  EXPECT_EQ(job_of("l")["adopted_empty_panel"], true);
}

TEST_F(CodexKimiThread, AClaimedCandidateWaitsForTheNextChange) {
  editor_.ext_before = editor_.mirror_before = std::vector<json>{};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  threads_.claims().insert("g0t0");
  const json answer = run("c", "codex", false);
  EXPECT_EQ(answer["state"], "tab_not_found") << "the only candidate stays another delivery's";
  EXPECT_TRUE(threads_.claims().contains("g0t0")) << "another delivery's claim is left alone";
}

TEST_F(CodexKimiThread, WithoutTheMirrorTheCensusIsReadFourTimes) {
  editor_.live = false;
  editor_.ext_before = std::vector<json>{};
  const json before = census_of({census_row("g0t0", "codex", "s-1"), census_row("g0t1", "kimi")});
  struct Case {
    const char* what;
    std::vector<std::optional<json>> censuses;  // the pre-open one first
    std::string tid;                            // empty: none found
    int calls;
  };
  const std::vector<Case> cases = {
      {"a new tab", {before, census_of({census_row("g0t0", "codex", "s-1"), census_row("g0t2", "codex", "s-2")})},
       "g0t2", 2},
      {"a terminal and another kind are skipped",
       {before, census_of({census_row("g0t0", "codex", "s-1"), census_row("g0t2", "codex", "", true),
                           census_row("g0t3", "kimi")})},
       "", 5},
      {"a new tab wins over an empty one that was open",
       {census_of({census_row("g0t3", "codex")}), census_of({census_row("g0t3", "codex"), census_row("g0t4", "codex")})},
       "g0t4", 2},
      {"a new tab with a session wins over an empty one that was open",
       {census_of({census_row("g0t0", "codex")}), census_of({census_row("g0t0", "codex"), census_row("g0t1", "codex", "s-3")})},
       "g0t1", 2},
      {"time-outs count as passes", {before, std::nullopt}, "", 5},
      {"no pre-open census: a row without a session",
       {std::nullopt, census_of({census_row("g0t0", "codex", "s-1"), census_row("g1t0", "codex")})}, "g1t0", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    editor_.opened = false;
    editor_.census_calls = 0;
    editor_.censuses.assign(c.censuses.begin(), c.censuses.end());
    const json answer = run("x" + std::to_string(n++), "codex", false);
    EXPECT_EQ(editor_.census_calls, c.calls);
    if (c.tid.empty()) {
      EXPECT_EQ(answer["state"], "tab_not_found") << answer.dump();
      EXPECT_EQ(answer["mirror"], false);
    } else {
      EXPECT_EQ(answer["tid"], c.tid) << answer.dump();
    }
  }
}

TEST_F(CodexKimiThread, AChatBoxThatNeverMountsIsNotTypedAnywhere) {
  // A first-run pass another test left running would ask these frames too, and end this one's
  // passes early when it ends: the passes are counted once every earlier task has ended.
  ASSERT_TRUE(base::wait_for_spawned_tasks(60s));
  const int earlier = first_runs();
  editor_.ext_before = editor_.mirror_before = std::vector<json>{};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  editor_.locate = [](int) { return std::nullopt; };
  const json answer = run("m");
  EXPECT_EQ(answer["state"], "inject_failed") << answer.dump();
  EXPECT_EQ(answer["inject"]["error"],
            "the new Codex tab never mounted its chat box in 45s (its renderer may be stuck); nothing was typed");
  EXPECT_EQ(answer["inject"]["tid"], "g0t0");
  EXPECT_TRUE(editor_.typed_into.empty());
  int passes = first_runs() - earlier;
  EXPECT_GT(passes, 0) << "Codex's first-run pages are pressed while the box is missing";
  EXPECT_EQ(passes, editor_.locate_calls) << "one attempt only";

  // Kimi has no first-run pass; a locate cut off by its bound runs none either.
  editor_.opened = false;
  editor_.locate_calls = 0;
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "kimi://new", true, "", "kimi")};
  const json kimi = run("k", "kimi");
  EXPECT_EQ(kimi["inject"]["error"],
            "the new Kimi tab never mounted its chat box in 45s (its renderer may be stuck); nothing was typed");
  EXPECT_EQ(first_runs() - earlier, passes);
  EXPECT_EQ(seeds_sent(), std::vector<std::string>{first_run_seed_command("kimi")}) << "seeded before the open";

  editor_.opened = false;
  editor_.locate_calls = 0;
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  editor_.locate_hangs_first = true;
  editor_.locate = [](int call) { return call == 0 ? std::optional<ComposerLocation>() : kBox; };
  const json slow = run("s", "codex", false);
  EXPECT_EQ(slow["state"], "delivered") << slow.dump();
  EXPECT_EQ(first_runs() - earlier, passes);
  EXPECT_NE(log_text().find("run-prompt codex s: locate took over 15s (the editor gate is busy)"), std::string::npos);
}

TEST_F(CodexKimiThread, ATypingThatTimedOutIsTriedOnceMore) {
  struct Case {
    const char* what;
    std::deque<json> injects;
    int typings;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"timed out twice", {json("hangs")}, 2, "inject_failed"},
      {"not ready, then typed", {{{"ok", false}, {"error", "chat box not found"}}, {{"ok", true}}}, 2, "delivered"},
      {"not taken, then typed",
       {{{"ok", false}, {"error", "the chat box did not accept the text"}}, {{"ok", true}}},
       2,
       "delivered"},
      {"another error", {{{"ok", false}, {"error", "the box refused"}}}, 1, "inject_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    editor_.opened = false;
    editor_.typed_into.clear();
    editor_.injects = c.injects;
    editor_.ext_before = editor_.mirror_before = std::vector<json>{};
    editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
    const json answer = run("t" + std::to_string(n++), "codex", false);
    EXPECT_EQ(editor_.typed_into.size(), static_cast<std::size_t>(c.typings));
    EXPECT_EQ(answer["state"], c.state) << answer.dump();
  }
  EXPECT_EQ(threads_.used_panels().contains("openai-codex://route/local/a"), true);
}

TEST_F(CodexKimiThread, AHookProvesThePromptOnlyForTheOneUnheldSessionSinceTheTyping) {
  const auto session = [](std::string sid, std::string ai, std::uint64_t first, std::string hook = "SessionStart") {
    return HookSession{
        .sid = std::move(sid), .ai = std::move(ai), .first_hook = std::move(hook), .first_ms = first, .last_hook = {}};
  };
  struct Case {
    const char* what;
    std::vector<HookSession> sessions;
    std::set<std::string> held;
    std::optional<std::string> own;
    std::optional<std::string> proven;
  };
  const std::vector<Case> cases = {
      {"one new session", {session("s-1", "codex", 100)}, {}, {}, "s-1"},
      {"a prompt submit counts", {session("s-1", "codex", 100, "UserPromptSubmit")}, {}, {}, "s-1"},
      {"another hook first", {session("s-1", "codex", 100, "Stop")}, {}, {}, std::nullopt},
      {"before the typing", {session("s-1", "codex", 99)}, {}, {}, std::nullopt},
      {"another kind", {session("s-1", "kimi", 100)}, {}, {}, std::nullopt},
      {"two new sessions", {session("s-1", "codex", 100), session("s-2", "codex", 120)}, {}, {}, std::nullopt},
      {"the other one is held", {session("s-1", "codex", 100), session("s-2", "codex", 120)}, {"s-2"}, {}, "s-1"},
      {"held by another tab", {session("s-1", "codex", 100)}, {"s-1"}, {}, std::nullopt},
      {"the tab's own row agrees", {session("s-1", "codex", 100)}, {}, "s-1", "s-1"},
      {"the tab's own row names another", {session("s-1", "codex", 100)}, {}, "s-7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hook_proven_session(c.sessions, "codex", 100, c.held, c.own), c.proven);
  }

  // On the road: the typing's check failed, but the new session's first hook came after it began.
  editor_.ext_before = editor_.mirror_before = std::vector<json>{tab(0, 0, "openai-codex://route/local/old", false, "s-old")};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/old", false, "s-old"),
                                                               tab(0, 1, "openai-codex://route/local/a", true)};
  editor_.injects = {{{"ok", false}, {"error", "the send was not confirmed"}}};
  editor_.on_inject = [this] {
    hook_at(5, "s-old");
    hook_at(10, "s-new");
  };
  const json answer = run("h", "codex", false);
  EXPECT_EQ(answer["state"], "delivered") << answer.dump();
  EXPECT_EQ(answer["inject"]["confirmed_by"], "hook");
  EXPECT_EQ(answer["inject"]["sid"], "s-new");
  EXPECT_EQ(answer["inject"]["typing_answer"]["error"], "the send was not confirmed");
  EXPECT_EQ(editor_.typed_into.size(), 1u) << "not retried";

  // A session another job holds proves nothing: the failure stands.
  editor_.opened = false;
  editor_.typed_into.clear();
  ai_job_open(jobs_, delivery_.clock(), "other", {{"new", true}});
  ai_threads_job_patch(jobs_, "other", {{"sid", "s-new"}});
  const json unproven = run("u", "codex", false);
  EXPECT_EQ(unproven["state"], "inject_failed") << unproven.dump();
}

TEST_F(CodexKimiThread, ATabTheAgentReopenedElsewhereIsFollowed) {
  editor_.ext_before = editor_.mirror_before = std::vector<json>{};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  editor_.locate = [this](int call) -> std::optional<ComposerLocation> {
    // The first look finds no box; meanwhile the agent closed the tab and reopened it in group 1.
    if (call == 0) {
      editor_.reshow({tab(1, 0, "openai-codex://route/local/b", true)});
      return std::nullopt;
    }
    return kBox;
  };
  const json answer = run("r", "codex", false);
  EXPECT_EQ(answer["tid"], "g1t0") << answer.dump();
  EXPECT_EQ(editor_.typed_into, std::vector<std::string>{"g1t0"});
  EXPECT_EQ(job_of("r")["tab_replaced"], true);
  EXPECT_FALSE(threads_.claims().contains("g0t0"));
  EXPECT_FALSE(threads_.claims().contains("g1t0"));
  EXPECT_NE(log_text().find("tab g0t0 was replaced by g1t0 (the AI reopened its panel); following it"),
            std::string::npos);
}

TEST_F(CodexKimiThread, TheRoadOpensCodexAndKimiAndOtherTypesFindNoRoad) {
  const RunPromptNewThread roads{.roads = {{"codex", road_of_test_owner()}, {"kimi", road_of_test_owner()}}};
  editor_.ext_before = editor_.mirror_before = std::vector<json>{};
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  const auto open = [this, &roads](std::string type) {
    arrange();
    RunPromptRequest request;
    request.job = "r-" + type;
    request.prompt = "hello";
    request.submit = false;
    ai_job_open(jobs_, delivery_.clock(), request.job, {{"new", true}});
    return ::td::test::run_on_tasks(open_new_thread_in(delivery_.jobs(), delivery_.clock(), roads, std::move(request), std::move(type)));
  };
  EXPECT_EQ(open("claude")["error"], "opening a new Claude Code thread is not available in this build");
  EXPECT_EQ(open("antigravity")["error"], "opening a new Antigravity thread is not available in this build");
  EXPECT_FALSE(editor_.opened);
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "kimi://new", true, "", "kimi")};
  EXPECT_EQ(open("kimi")["state"], "delivered");
  editor_.opened = false;
  editor_.ext_after = editor_.mirror_after = std::vector<json>{tab(0, 0, "openai-codex://route/local/a", true)};
  EXPECT_EQ(open("codex")["state"], "delivered");
}

}  // namespace
}  // namespace td::ai
