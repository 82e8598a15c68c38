// The tab-first start of a new Claude conversation and its send task on a stand-in editor: the
// editor extension over loopback HTTP takes the open, the workbench's tab strip and the Claude
// panel answer on the frame bus, the mirror's store holds the Claude tabs the tab stream brought,
// and the task's clock moves with each pause. Covered: the job record the open merges, the tab
// wait, the new tab's resource, the send tries and their failures (busy, signed out, minimised),
// and the two checks after the click.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <vector>

#include "ai/claude/claude_signin.h"
#include "support/job_tables.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/tab_locate.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_threads.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "paced_clock.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "core/workspace/exec/editor_wake.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ClaudeTabFirstResources, OnlyOneNewTabIsTheJobsTab) {
  EXPECT_EQ(claude_tabfirst_new_resource({"a"}, {"a", "b"}), "b");
  EXPECT_EQ(claude_tabfirst_new_resource({"a"}, {"a", "", "new", "b"}), "b");
  EXPECT_EQ(claude_tabfirst_new_resource({"a"}, {"a", "b", "c"}), std::nullopt);
  EXPECT_EQ(claude_tabfirst_new_resource({"a"}, {"a"}), std::nullopt);
}

TEST(ClaudeTabFirstResources, OnlyASignInScreenWithoutABoxIsSignedOut) {
  EXPECT_TRUE(claude_page_signed_out({{"chat_input", false}, {"state", "continue-in-browser"}}));
  EXPECT_TRUE(claude_page_signed_out({{"chat_input", false}, {"state", "login"}}));
  EXPECT_FALSE(claude_page_signed_out({{"chat_input", true}, {"state", "login"}}));
  EXPECT_FALSE(claude_page_signed_out({{"chat_input", false}, {"state", "chat"}}));
  EXPECT_FALSE(claude_page_signed_out({{"reachable", false}, {"state", "unknown"}}));
}

// The tab mirror the runs are handed, apart from the program's (which no test here writes): made
// once and never freed, as a send task may outlive its test.
TabsMirrorReach own_mirror() {
  static auto* stores = new SharedStores;
  static auto* signals = new MirrorSignals;
  return {.stores = *stores, .signals = *signals};
}

// That mirror's store as the tab stream leaves it: `count` Claude tabs, or no census yet.
void mirror_holds(std::optional<std::size_t> count) {
  auto& stored = own_mirror().stores.mirror;
  std::lock_guard lock(stored.mutex);
  if (!count) {
    stored.value.reset();
    return;
  }
  json tabs = json::array();
  for (std::size_t n = 0; n < *count; ++n) tabs.push_back({{"kind", "claude"}, {"label", "Claude Code"}});
  stored.value = TabsMirror{std::move(tabs), base::system_clock().now()};
}

class ClaudeTabFirst : public testing::ClaudeEditorTest {
 protected:
  struct Editor {
    std::mutex mutex;
    testing::ClaudeEditorFrames frames;
    // The Claude tabs the mirror holds at the open, then after each census the stream stores
    // while the tab wait waits; the last stays.
    std::deque<std::optional<std::size_t>> counts{std::optional<std::size_t>(1)};
    // The workbench's tab strip, read by read; none: it answers no list.
    std::deque<std::optional<std::vector<std::string>>> resources;
    // Each send try: no panel takes the probe (the text), or what the click answers; the last stays.
    std::deque<std::expected<json, std::string>> sends;
    json clicked_answer;  // the answer of the try whose probe the panel took
    std::string prompt;
    std::vector<std::string> probes;
    int send_tries = 0;
    int mirror_waits = 0;
    json page = json{{"chat_input", true}, {"state", "chat"}};
    std::atomic<bool> checks_released{false};

    std::vector<webview::FrameEval> answer(const std::string& script) {
      std::lock_guard lock(mutex);
      if (script == "location.href") return frames.located();
      if (script == tab_resources_script()) {
        std::optional<std::vector<std::string>> next;
        if (!resources.empty()) {
          next = resources.front();
          resources.pop_front();
        }
        return {frames.workbench(next ? json(*next).dump() : "null")};
      }
      if (script == claude_tabfirst_prefill_probe(prompt)) {
        probes.push_back(script);
        ++send_tries;
        const auto next = sends.front();
        if (sends.size() > 1) sends.pop_front();
        if (next) clicked_answer = *next;
        return {frames.workbench(), frames.panel(next ? "1" : "")};
      }
      if (script == claude_tabfirst_send_js())
        return {frames.panel(clicked_answer.is_string() ? clicked_answer.get<std::string>() : clicked_answer.dump())};
      if (script == claude_auth_probe_js()) return {frames.workbench(), frames.panel("1")};
      if (script == claude_auth_page_js()) return {frames.panel(page.dump())};
      return {};
    }
  };

  void SetUp() override {
    ClaudeEditorTest::SetUp();
    // Connected with no census yet, as a stream that just connected leaves it.
    mirror_holds(std::nullopt);
    own_mirror().stores.mirror_connected.store(true);
    std::lock_guard lock(ed_->mutex);
    ed_->frames = testing::ClaudeEditorFrames::at_code_server();
  }
  void let_go() override { ed_->checks_released = true; }

  json start(const std::string& prompt = "Fix the 'parser' \\ now\nplease", std::uint64_t secs = 600) {
    {
      std::lock_guard lock(ed_->mutex);
      ed_->prompt = prompt;
      mirror_holds(ed_->counts.front());
    }
    ai_job_open(jobs_, threads_.clock(), "job-1", {{"prompt", prompt}, {"new", true}});
    return answer_of(::td::test::run_on_tasks(ai_threads_tabfirst_prompt_start(threads_, prompt, secs, "job-1")));
  }
  // Waits (generously) until the job's state is one of `states`.
  json job_in(std::initializer_list<std::string_view> states) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json job;
    while (std::chrono::steady_clock::now() < deadline) {
      job = ai_threads_backend_job(jobs_, "job-1").value_or(json::object());
      const std::string state = job.value("state", "");
      for (std::string_view wanted : states) {
        if (state == wanted) return job;
      }
      std::this_thread::sleep_for(10ms);
    }
    return job;
  }

  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  test::ScriptedFrameBus frames_{[ed = ed_](const std::string& script) { return ed->answer(script); }};
  // The send task's clock moves only by its waits: each wait for the new tab ends after at most
  // 2.5 s, when the stream stores its next census; the gaps between the send tries pass at once;
  // the two checks after the click (half a minute and the turn's limit) wait for the test.
  testing::PickedClock clock_{
      [ed = ed_](base::Duration pause) -> boost::asio::awaitable<std::optional<base::Duration>> {
        if (pause == 400ms) co_return pause;
        if (pause >= 30s) {
          while (!ed->checks_released) co_await base::sleep_for(5ms);
          co_return pause;
        }
        std::lock_guard lock(ed->mutex);
        ++ed->mirror_waits;
        if (ed->counts.size() > 1) ed->counts.pop_front();
        mirror_holds(ed->counts.front());
        co_return std::min<base::Duration>(pause, 2500ms);
      },
      testing::PickedClock::Time::taken};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The window's state and the web views' hold the run reads and raises: the test's own.
  workspace::EditorWakeState wake_;
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = wake_}};
  NewThreads threads_{{.clock = clock_, .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = own_mirror(), .refresh = td::test::slot_census_refresh()}};
};

TEST_F(ClaudeTabFirst, TheOpenMergesIntoTheRunsJobAndTheSendClicksInItsPanel) {
  ed_->counts = {1, 2};
  ed_->resources = {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}};
  ed_->sends = {std::unexpected("no frame satisfied the probe"), json("no_input"), json("clicked")};
  const std::uint64_t before = threads_.clock().unix_ms();
  const json answer = start("Fix the 'parser' \\ now\nplease — ünïcode");
  const std::uint64_t after = threads_.clock().unix_ms();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["job"], "job-1");
  EXPECT_EQ(answer["state"], "opening");
  EXPECT_EQ(answer["_hints"]["related"], (json{"/ai-threads/run-prompt/status", "/ai-threads/tabs"}));
  EXPECT_EQ(opened_with(), std::vector<std::string>{"Fix the 'parser' \\ now\nplease — ünïcode"});
  // The web views are held awake for 60 s from the open, on the run's clock, in the state it was
  // handed.
  EXPECT_GE(wake_.hold_until_ms.load(), before + 60'000);
  EXPECT_LE(wake_.hold_until_ms.load(), after + 60'000);
  EXPECT_EQ(workspace::webview_hold_until_ms(), 0u);

  const json job = job_in({"submitted"});
  EXPECT_EQ(job["state"], "submitted") << job.dump();
  EXPECT_EQ(job["mode"], "tab");
  EXPECT_EQ(job["type"], "claude");
  EXPECT_EQ(job["prompt_chars"], 39);  // characters, not bytes
  EXPECT_TRUE(job["activity"].is_null());
  EXPECT_EQ(job["target"], "new");  // the run's own members stay
  EXPECT_EQ(job["tab_seen"], true);
  EXPECT_EQ(job["res"], "b");
  EXPECT_TRUE(job.contains("submit_ms"));
  std::lock_guard lock(ed_->mutex);
  EXPECT_EQ(ed_->send_tries, 3);
  EXPECT_EQ(ed_->mirror_waits, 1);
  ASSERT_FALSE(ed_->probes.empty());
  EXPECT_EQ(ed_->probes.front(), claude_tabfirst_prefill_probe("Fix the 'parser' \\ now\nplease — ünïcode"));
}

TEST_F(ClaudeTabFirst, TheOpenKeepsTheRunsStartTime) {
  ed_->sends = {json("clicked")};
  ed_->prompt = "hi";
  ai_job_open(jobs_, threads_.clock(), "job-1", {{"prompt", "hi"}});
  with_job_table(jobs_, [&](JobMap& jobs) { jobs["job-1"]["started_ms"] = 1234; });
  ::td::test::run_on_tasks(ai_threads_tabfirst_prompt_start(threads_, "hi", 600, "job-1"));
  EXPECT_EQ(ai_threads_backend_job(jobs_, "job-1").value()["started_ms"], 1234);
}

TEST_F(ClaudeTabFirst, ARefusedOpenWritesNothing) {
  // An open that gives no reason still says so.
  EXPECT_EQ(claude_tabfirst_open_refused(json{{"ok", false}}).answer(),
            (json{{"ok", false}, {"error", "could not open a new Claude tab: ?"}}));

  ext_->behave("/command", {{"status", 200}, {"body", R"({"ok":false,"error":"x"})"}});
  const json answer = start();
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"error", "could not open a new Claude tab: Failed to open Claude Code with message: "
                                    "velk-vscode refused claude-vscode.editor.open: {\"ok\":false,\"error\":\"x\"}"}}));
  EXPECT_EQ(ai_threads_backend_job(jobs_, "job-1").value()["mode"], "run-prompt");
  std::lock_guard lock(ed_->mutex);
  EXPECT_EQ(ed_->send_tries, 0);
}

// The open goes to the editor extension the delivery's client reaches, not to the one the process's
// settings name (the stand-in, which hears no command).
TEST_F(ClaudeTabFirst, TheOpenGoesThroughTheDeliverysExtensionClient) {
  struct Asked {
    std::mutex mutex;
    std::vector<json> commands;
  };
  auto asked = std::make_shared<Asked>();
  ExtensionClient client = td::ai::process_extension_client();
  client.command = [asked](std::string_view command, const std::optional<json>& args,
                           bool nowait) -> std::expected<std::string, std::string> {
    std::lock_guard lock(asked->mutex);
    asked->commands.push_back({{"command", command}, {"args", args.value_or(json())}, {"nowait", nowait}});
    return std::unexpected(std::string("the handed client's editor is closed"));
  };
  Delivery delivery{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = client, .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = wake_}};
  NewThreads threads{{.clock = clock_, .census = td::test::slot_census_run(), .delivery = delivery, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = own_mirror(), .refresh = td::test::slot_census_refresh()}};
  ai_job_open(jobs_, threads.clock(), "job-1", {{"prompt", "hi"}, {"new", true}});
  const json answer = answer_of(::td::test::run_on_tasks(ai_threads_tabfirst_prompt_start(threads, "hi", 600, "job-1")));
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"error", "could not open a new Claude tab: Failed to open Claude Code with message: "
                                    "the handed client's editor is closed"}}));
  std::lock_guard lock(asked->mutex);
  EXPECT_EQ(asked->commands, (std::vector<json>{{{"command", "claude-vscode.editor.open"},
                                                 {"args", json::array({nullptr, "hi"})},
                                                 {"nowait", false}}}));
  EXPECT_TRUE(opened_with().empty());
}

TEST_F(ClaudeTabFirst, WithoutTheMirrorNoTabIsWaitedFor) {
  struct Case {
    bool connected;
    std::deque<std::optional<std::size_t>> counts;
    std::deque<std::optional<std::vector<std::string>>> resources;
    int waits;
  };
  const std::vector<Case> cases = {
      {false, {1, 2}, {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b", "c"}}, 0},
      // Connected but with no tab list at the start: the whole 10 s pass.
      {true, {std::nullopt, 3}, {std::nullopt, std::vector<std::string>{"a", "b"}}, 4},
  };
  for (const Case& c : cases) {
    td::test::put_fresh(jobs_);
    own_mirror().stores.mirror_connected.store(c.connected);
    {
      std::lock_guard lock(ed_->mutex);
      ed_->counts = c.counts;
      ed_->resources = c.resources;
      ed_->sends = {json("clicked")};
      ed_->mirror_waits = 0;
    }
    start();
    const json job = job_in({"submitted"});
    EXPECT_EQ(job["tab_seen"], false);
    EXPECT_FALSE(job.contains("res"));
    std::lock_guard lock(ed_->mutex);
    EXPECT_EQ(ed_->mirror_waits, c.waits);
  }
}

TEST_F(ClaudeTabFirst, ASendThatNeverClicksFailsWithTheLastAnswer) {
  struct Case {
    bool off_screen;
    json page;
    int tries;
    bool signed_out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, {{"chat_input", true}, {"state", "chat"}}, 30, false,
       "the prompt is prefilled in the new tab but send did not click (busy); press Enter in that tab"},
      {true, {{"chat_input", true}, {"state", "chat"}}, 100, false,
       "the prompt is prefilled in the new tab but send did not click while Tessaren was minimized (busy); press "
       "Enter in that tab"},
      {false, {{"chat_input", false}, {"state", "continue-in-browser"}}, 30, true,
       "Claude Code is not signed in in this workspace (its panel shows the sign-in screen: continue-in-browser), so "
       "nothing was sent. Sign in to Claude in the editor, then send again"},
  };
  for (const Case& c : cases) {
    td::test::put_fresh(jobs_);
    wake_.off_screen.store(c.off_screen);
    {
      std::lock_guard lock(ed_->mutex);
      ed_->page = c.page;
      ed_->sends = {json("busy")};
      ed_->send_tries = 0;
    }
    start();
    const json job = job_in({"submit_failed"});
    EXPECT_EQ(job["state"], "submit_failed");
    EXPECT_EQ(job["not_signed_in"], c.signed_out);
    EXPECT_EQ(job["error"], c.error);
    EXPECT_TRUE(job.contains("finished_ms"));
    std::lock_guard lock(ed_->mutex);
    EXPECT_EQ(ed_->send_tries, c.tries);
  }
}

TEST_F(ClaudeTabFirst, TheChecksAfterTheClickEndAJobNoHookMoved) {
  struct Case {
    json hook;  // what a hook merged before the checks ran
    std::string state;
    std::string note;
  };
  const std::vector<Case> cases = {
      {json::object(), "submitted_unidentified",
       "sent, but no SessionStart hook arrived within 30s (hook not installed in this workspace?)"},
      {{{"sid", "s-1"}}, "submit_unconfirmed",
       "the tab has its session, but no UserPromptSubmit hook arrived within 30s of the send click; check the tab"},
      {{{"sid", "s-1"}, {"state", "working"}}, "still_working",
       "the turn is still running after 30s; the tab is live, keep watching it there"},
      {{{"sid", "s-1"}, {"state", "done"}}, "done", ""},
  };
  for (const Case& c : cases) {
    td::test::put_fresh(jobs_);
    ed_->checks_released = false;
    ed_->sends = {json("clicked")};
    start("hi", 30);
    job_in({"submitted"});
    if (!c.hook.empty()) ai_threads_job_patch(jobs_, "job-1", c.hook);
    ed_->checks_released = true;
    base::wait_for_spawned_tasks(10s);
    const json job = ai_threads_backend_job(jobs_, "job-1").value();
    EXPECT_EQ(job["state"], c.state);
    EXPECT_EQ(job.value("note", ""), c.note);
    EXPECT_EQ(job.contains("finished_ms"), !c.note.empty());
  }
}

}  // namespace
}  // namespace td::ai
