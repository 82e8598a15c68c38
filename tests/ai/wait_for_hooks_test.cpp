// Parking a new thread's job for its hooks: the answer the caller gets, the adoption of a session
// whose hooks came first, and the watcher with short waits (finished as delivered when no hook
// came, marked still working when the turn never ends, a staged name settled through a census).

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/wait_for_hooks.h"
#include "core/ai/staged_labels.h"
#include "base/tasks.h"
#include "job_clock_fixture.h"
#include "net/loopback_test_support.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoHooks =
    "Delivered into the new Kimi thread; no Kimi hook event arrived within 30s, so working/done cannot be reported "
    "(install the hooks from the AI Threads panel; Antigravity needs one editor reload after that).";

class WaitForHooksTest : public test::JobClockTest {
 protected:
  WaitForHooksTest() {
    ::td::test::test_dir();  // the log goes to the test's own folder
    td::test::fresh_staged_labels();
  }
  ~WaitForHooksTest() override {
    // The watchers still waiting are let run out before the clock they wait on goes.
    for (int i = 0; i < 100 && !base::wait_for_spawned_tasks(50ms); ++i) clock_.advance(1h);
    td::test::fresh_staged_labels();
  }

  json job(const std::string& id) { return ai_threads_backend_job(jobs_, id).value_or(json()); }
  static std::string state(const json& j) { return j.value("state", std::string()); }
  // Polls the job (the watcher runs on the task pool) until its state is `want`, at most 10 s,
  // moving the job clock on by the shorter wait whenever a watcher waits on it.
  bool reaches(const std::string& id, const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      if (state(job(id)) == want) return true;
      if (clock_.waiting() > 0) clock_.advance(100ms);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Delivery delivery_{{.clock = clock_, .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, {.hooks = HookWaitOptions{.quiet = 100ms, .still = 200ms}}};
};

TEST_F(WaitForHooksTest, TheAnswerIsBuiltOnTheDeliveryStepsResult) {
  ai_job_open(jobs_, clock_, "j1", {{"new", true}});
  const json result = {{"ok", false}, {"type", "x"}, {"target", "old"}, {"state", "typed"}, {"tid", "g1t3"},
                       {"_hints", {{"note", "theirs"}}}};
  const json answer = ai_job_wait_for_hooks(delivery_, "j1", "kimi", {{"tid", "g1t3"}, {"mode", "inline"}}, result);
  EXPECT_EQ(answer, (json{{"ok", true}, {"job", "j1"}, {"state", "typed"}, {"target", "new"}, {"type", "kimi"},
                          {"tid", "g1t3"}, {"_hints", {{"note", "theirs"}}}}));
  const json parked = job("j1");
  EXPECT_EQ(parked["state"], "submitted");
  EXPECT_EQ(parked["mode"], "inline") << "extra's members replace the parking ones";
  EXPECT_EQ(parked["type"], "kimi");
  EXPECT_EQ(parked["tid"], "g1t3");
  EXPECT_EQ(parked["submitted_ms"], now());
  EXPECT_EQ(parked["result"], result);

  // Without members of its own the answer carries the parking note, with the AI's display name.
  ai_job_open(jobs_, clock_, "j2", {{"new", true}});
  for (const auto& [type, name] : {std::pair{"codex", "Codex"}, {"KIMI", "Claude Code"}, {"antigravity", "Antigravity"}}) {
    const json plain = ai_job_wait_for_hooks(delivery_, "j2", type, json::array({1}), json("not an object"));
    EXPECT_EQ(plain["_hints"]["note"],
              std::string("Typed and sent into the new ") + name +
                  " thread. Poll GET /ai-threads/run-prompt/status?job= : its hooks carry it to working and done (or "
                  "delivered after 30s without hooks).");
    EXPECT_EQ(plain["_hints"]["related"], json::array({"/ai-threads/run-prompt/status"}));
    EXPECT_EQ(plain["state"], "submitted");
  }
}

TEST_F(WaitForHooksTest, ASessionWhoseHooksCameFirstIsAdopted) {
  ai_job_open(jobs_, clock_, "j", {{"new", true}});
  ai_threads_recent_hook_session_note(clock_, "codex", "early", "SessionStart");
  ai_threads_recent_hook_session_note(clock_, "codex", "early", "UserPromptSubmit");
  ai_job_wait_for_hooks(delivery_, "j", "codex", json{{"tid", "g1t1"}}, json::object());
  EXPECT_EQ(job("j")["sid"], "early");
  EXPECT_EQ(state(job("j")), "working");
  EXPECT_NE(::td::test::log_text().find("[ai-threads] run-prompt codex j: adopted session early whose hooks arrived before the job was parked"),
            std::string::npos);

  // Hooks that already moved the job on while the typing was being checked are not undone.
  ai_job_open(jobs_, clock_, "moved", {{"new", true}});
  ai_threads_job_patch(jobs_, "moved", {{"sid", "s-moved"}, {"state", "working"}, {"activity", "busy"}});
  ai_job_wait_for_hooks(delivery_, "moved", "codex", json{{"tid", "g0t1"}}, json::object());
  EXPECT_EQ(state(job("moved")), "working");
  EXPECT_EQ(job("moved")["tid"], "g0t1");
  EXPECT_TRUE(job("moved").contains("submitted_ms"));
  ASSERT_TRUE(reaches("moved", "still_working")) << "never finished as delivered while its turn runs";
}

TEST_F(WaitForHooksTest, WithoutAHookTheJobIsDelivered) {
  ai_job_open(jobs_, clock_, "quiet", {{"new", true}});
  ai_job_wait_for_hooks(delivery_, "quiet", "kimi", json::object(), json{{"ok", true}, {"_hints", {{"note", "old"}, {"x", 1}}}});
  ASSERT_TRUE(reaches("quiet", "delivered"));
  const json j = job("quiet");
  EXPECT_EQ(j["result"], (json{{"ok", true}, {"job", "quiet"}, {"state", "delivered"}, {"_hints", {{"note", kNoHooks}}}}));
  EXPECT_TRUE(j.contains("done_ms"));
  EXPECT_NE(::td::test::log_text().find("[ai-threads] run-prompt kimi quiet: no turn event in 30s; finishing as delivered"),
            std::string::npos);

  // A result that is no object is finished unchanged.
  ai_job_open(jobs_, clock_, "bare", {{"new", true}});
  ai_job_wait_for_hooks(delivery_, "bare", "kimi", json::object(), json(7));
  ASSERT_TRUE(reaches("bare", "delivered"));
  EXPECT_EQ(job("bare")["result"], 7);
}

TEST_F(WaitForHooksTest, ATurnThatNeverEndsIsStillWorkingAndAFinishedOneIsLeftAlone) {
  for (const char* id : {"busy", "asks", "finished"}) {
    ai_job_open(jobs_, clock_, id, {{"new", true}});
    ai_job_wait_for_hooks(delivery_, id, "codex", json::object(), json::object());
  }
  ai_threads_job_patch(jobs_, "busy", {{"state", "working"}});
  ai_threads_job_patch(jobs_, "asks", {{"state", "needs_you"}});
  ai_threads_job_patch(jobs_, "finished", {{"state", "done"}});
  // The three watchers' waits end together: the quiet one, then the still one.
  ASSERT_TRUE(clock_.wait_until_waiting(3));
  clock_.advance(100ms);
  ASSERT_TRUE(clock_.wait_until_waiting(3));
  clock_.advance(200ms);
  ASSERT_TRUE(reaches("busy", "still_working"));
  ASSERT_TRUE(reaches("asks", "still_working"));
  EXPECT_EQ(job("busy")["note"], kStillWorkingNote);
  EXPECT_EQ(job("busy")["finished_ms"], now());
  base::wait_for_spawned_tasks(5s);
  EXPECT_EQ(state(job("finished")), "done");
  EXPECT_FALSE(job("finished").contains("note"));
}

TEST_F(WaitForHooksTest, AStagedNameWaitsForTheTabOnlyWhenTheCensusIdentifiesIt) {
  const json identified = {{"ok", true},
                           {"groups", json::array({{{"threads", json::array({{{"tid", "g1t2"}, {"type", "codex"}, {"res", "r-2"}}})}}})}};
  const json refused = {{"ok", false}, {"error", "AI Threads is parked"}};
  // The plain census is refused while AI Threads is parked; the request's own census is not.
  Delivery delivery({.clock = clock_, .frames = test::installed_frame_bus(),
                     .census = td::test::slot_census_run(), .refresh = CensusRefreshSource{
                         td::ai::process_thread_cache(),
                         [refused]() -> boost::asio::awaitable<json> { co_return refused; },
                         [identified]() -> boost::asio::awaitable<json> { co_return identified; }}, .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                    {.hooks = HookWaitOptions{.quiet = 100ms, .still = 200ms}});
  struct Case {
    const char* id;
    json extra;
    bool intent;
    const char* member;  // what the job keeps of its staged name
    const char* value;
  };
  const Case cases[] = {
      {"with-intent", {{"tid", "g1t2"}}, true, "label_waits_for_tab", "r-2"},
      {"without-intent", {{"tid", "g1t2"}}, false, "label_dropped",
       "the job's tab could not be identified by resource, so the name was not guessed onto any tab"},
      // No tab, no settle: the finish without a conversation gives the name up.
      {"no-tab", {{"surface", "sidebar"}}, true, "label_dropped", "the job finished without a conversation id"},
  };
  for (const Case& c : cases) {
    ai_job_open(jobs_, clock_, c.id, {{"new", true}});
    ai_threads_job_patch(jobs_, c.id, {{"stage_name", "Report"}, {"stage_tags", json::array({"x"})}});
    ai_job_wait_for_hooks(delivery, c.id, "codex", c.extra, json::object(), c.intent);
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(reaches(c.id, "delivered")) << c.id;
    EXPECT_EQ(job(c.id).value(c.member, json()), c.value) << c.id;
  }
}

}  // namespace
}  // namespace td::ai
