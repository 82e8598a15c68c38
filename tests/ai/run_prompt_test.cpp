// The run-prompt operation over a stand-in editor (its census, the chat view and its chat box on
// the frame bus, the transcripts the workspace's exec reads in a fixture home, the run's clock):
// reading the request, the refusals before typing, the session-id resolution rounds, delivery by
// tab id and by session id with each verdict, the time limits, the picker and the new-thread
// roads, the evidence poll and the tab-row tests; then the two routes over real HTTP.

#include "ai/jobs/run_prompt.h"
#include "support/job_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/census/census.h"
#include "ai/inject/evidence.h"
#include "ai/inject/typist.h"
#include "ai/jobs/panel_rows.h"
#include "ai/jobs/picker.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "fixture_home.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt_routes.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "chat_box_view.h"
#include "control/dispatch_harness.h"
#include "job_clock_fixture.h"
#include "paced_clock.h"
#include "support/editor_frames_bus.h"
#include "support/fresh_session_caches.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "transcript_home.h"
#include "support/fresh_stores.h"
#include "support/scripted_frame_bus.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

// The editor as the run reaches it: the census it answers (in turn, the last one repeating), the
// chat view on the frame bus with its shown conversation and its chat box that takes the typing,
// and the transcripts that gain a sent prompt; and what the run asked of it.
struct Editor {
  std::mutex mutex;
  std::deque<json> censuses{json{{"ok", true}, {"groups", json::array()}}};
  json inject = {{"ok", true}};  // ok: the chat box takes a typing; otherwise what it says refusing it
  bool typing_hangs = false;     // the chat box never answers a typing
  std::optional<std::string> shown;
  std::vector<std::string> gained_sids;  // transcripts that gain the prompt when it is sent
  int census_runs = 0, injects = 0;
  std::vector<std::string> typed_into;  // the web views typed into
  std::vector<std::chrono::milliseconds> waits;
};

// One tab of the census, its chat web view "wv1" with its composer.
json tab(std::string tid, std::string sid, json extra = json::object()) {
  json row = {{"tid", std::move(tid)},
              {"type", "claude"},
              {"label", "Fix build"},
              {"sid", std::move(sid)},
              {"dom", {{"webview_id", "wv1"}, {"composer", "div.in"}, {"submit", "button.send"}}}};
  row.update(extra);
  return row;
}
json census_of(json threads) { return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}}; }

class RunPromptTest : public test::JobClockTest {
 protected:
  RunPromptTest() {
    td::test::fresh_thread_cache();
    for (const char* sid : {"s0", "s1", "s7", "s8"}) transcripts_.start(sid);
  }
  ~RunPromptTest() override { td::test::fresh_thread_cache(); }

  // Through `delivery` when given, else the fixture's; a new thread by the roads of `roads` when
  // given, else the program's table (none in a test).
  json go(const json& body, const std::string& job = "j", Delivery* delivery = nullptr,
          const RunPromptNewThread* roads = nullptr) {
    Delivery& through = delivery ? *delivery : delivery_;
    ai_job_open(jobs_, through.clock(), job, body);
    NewThreadRoad open_new;
    if (roads) {
      open_new = [roads, &through](RunPromptRequest request, std::string type) {
        return open_new_thread_in(through.jobs(), through.clock(), *roads, std::move(request), std::move(type));
      };
    }
    return run_on_tasks(ai_threads_run_prompt_impl(through, nullptr, body, job, {}, open_new));
  }
  json job(const std::string& id = "j") { return ai_threads_backend_job(jobs_, id).value_or(json()); }
  void censuses(std::vector<json> answers) {
    std::lock_guard lock(editor_->mutex);
    editor_->censuses.assign(answers.begin(), answers.end());
  }

  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  testing::TranscriptHome transcripts_;
  // The census every delivery of the fixture reads: the test's answers, in turn, counted.
  const CensusRun census_{.run = [e = editor_](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
    std::lock_guard lock(e->mutex);
    ++e->census_runs;
    json next = e->censuses.front();
    if (e->censuses.size() > 1) e->censuses.pop_front();
    co_return next;
  }};
  // The chat view answers the live-conversation script with the conversation it shows; its chat
  // box answers the typing as the test says (a sent prompt that it took lands in the transcripts
  // the test names) and the scripts after it as a box that took it. A typing that hangs gets no
  // answer before the run's limit.
  test::EditorFramesBus frames_{
      [e = editor_, home = &transcripts_](const std::string& script) -> std::vector<json> {
        std::lock_guard lock(e->mutex);
        if (const auto typing = testing::typing_of(script)) {
          ++e->injects;
          e->typed_into.push_back(typing->webview_id);
          if (!e->inject.value("ok", false)) return {testing::refused_answer(e->inject)};
          if (typing->submit) {
            for (const std::string& sid : e->gained_sids) home->gain(sid, typing->prompt);
          }
          return {testing::typed_answer(*typing)};
        }
        if (!testing::chat_box_script_kind(script).empty()) return testing::box_answers_after_typing(script);
        if (!e->shown || script.find(kLiveConversationScript) == std::string::npos) return {};
        return {json{{"td_live", true}, {"conv", *e->shown}}};
      },
      [e = editor_](const std::string& script) {
        std::lock_guard lock(e->mutex);
        if (!e->typing_hangs || !testing::typing_of(script)) return false;
        ++e->injects;
        return true;
      }};
  // The run's pauses between the session-id rounds are noted and pass at once; every other wait
  // (the run's limits, the binding's passes, the evidence poll's gaps) is the machine's.
  testing::PickedClock run_clock_{[e = editor_](base::Duration d) -> boost::asio::awaitable<std::optional<base::Duration>> {
    if (d != RunPromptOptions{}.resolve_first_gap && d != RunPromptOptions{}.resolve_gap) co_return std::nullopt;
    std::lock_guard lock(e->mutex);
    e->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    co_return d;
  }};
  // The jobs' time is the fixture's, moved by hand; the waits are the run clock's.
  testing::SplitClock split_clock_{clock_, run_clock_};
  // The typing's pauses last no time; the binding's two passes are a millisecond apart.
  Delivery delivery_{{.clock = split_clock_, .frames = test::ScriptedFrameBus::bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = jobs_,
                      .scripts = transcripts_.runner(), .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.dom = testing::kNoDomPauses,
                      .targeted = testing::kNoTargetedPauses,
                      .bind = BindOptions{.passes = 2, .pass_gap = 1ms},
                      .run = RunPromptOptions{.lock_limit = 100ms,
                                              // far past a typing the chat box answers, however busy the machine
                                              .inject_limit = 3s},
                      .evidence = testing::kTranscriptEvidence}};
};

TEST_F(RunPromptTest, RefusalsBeforeAnythingIsTouched) {
  const std::string nothing =
      "pass 'tid' (existing thread) or new: true (fresh thread; add type:claude|codex|kimi to skip the picker)";
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {json(nullptr), "missing 'prompt'"},
      {{{"prompt", 5}}, "missing 'prompt'"},
      {{{"prompt", "x"}}, nothing},
      {{{"prompt", "x"}, {"sid", ""}}, nothing},
      {{{"prompt", "x"}, {"new", "true"}, {"tid", 3}}, nothing},
  };
  for (const Case& c : cases) {
    reset();
    const json answer = go(c.body);
    EXPECT_EQ(answer["error"], c.error) << c.body;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["state"], "rejected");
    EXPECT_EQ(job()["state"], "rejected");
  }
  EXPECT_EQ(editor_->census_runs + editor_->injects + transcripts_.snapshots(), 0);
}

TEST_F(RunPromptTest, SidThatNoTabCarriesIsRetriedThenRefused) {
  json answer = go({{"prompt", "x"}, {"sid", "s9"}});
  EXPECT_EQ(editor_->census_runs, 2);
  EXPECT_EQ(editor_->waits, (std::vector<std::chrono::milliseconds>{1500ms}));
  EXPECT_EQ(answer["error"], "no open editor tab carries sid s9 (the conversation is closed, or its tab is not "
                             "matched to it yet): nothing was delivered");
  EXPECT_EQ(answer["_hints"]["related"], json({"/ai-threads", "/ai-threads/inject"}));
  EXPECT_EQ(job()["state"], "rejected");

  // A new thread another call opened for this sid a minute ago gets 11 rounds.
  ai_job_open(jobs_, clock_, "other", {{"prompt", "y"}});
  ai_threads_job_patch(jobs_, "other", {{"target", "new"}, {"sid_superseded", "s9"}});
  advance(60'000);
  editor_->census_runs = 0;
  editor_->waits.clear();
  answer = go({{"prompt", "x"}, {"sid", "s9"}}, "j2");
  EXPECT_EQ(editor_->census_runs, 11);
  ASSERT_EQ(editor_->waits.size(), 10u);
  EXPECT_EQ(editor_->waits[0], 1500ms);
  EXPECT_EQ(editor_->waits[9], 2000ms);
  EXPECT_EQ(job("j2")["state"], "rejected");
}

TEST_F(RunPromptTest, FreshNewJobWindow) {
  ai_job_open(jobs_, clock_, "other", {{"prompt", "y"}});
  ai_threads_job_patch(jobs_, "other", {{"target", "new"}, {"sid", "s9"}});
  EXPECT_TRUE(sid_of_fresh_new_job(delivery_, "s9", "mine"));
  EXPECT_FALSE(sid_of_fresh_new_job(delivery_, "s9", "other"));  // its own job does not count
  EXPECT_FALSE(sid_of_fresh_new_job(delivery_, "S9", "mine"));   // exact comparison
  advance(119'999);
  EXPECT_TRUE(sid_of_fresh_new_job(delivery_, "s9", "mine"));
  advance(1);
  EXPECT_FALSE(sid_of_fresh_new_job(delivery_, "s9", "mine"));
}

TEST_F(RunPromptTest, ContestedSidIsRefusedWithItsClaimants) {
  censuses({census_of({tab("g0t1", "s1", {{"sid_contested", {"g0t2", "g1t0"}}})})});
  const json answer = go({{"prompt", "x"}, {"sid", "s1"}});
  EXPECT_EQ(answer["error"], "2 open tabs claim sid s1 and none of them is that conversation's own tab: nothing was "
                             "delivered");
  EXPECT_EQ(answer["tabs"], json({"g0t2", "g1t0"}));
  EXPECT_EQ(answer["sid"], "s1");
  EXPECT_EQ(job()["state"], "rejected");
  EXPECT_EQ(editor_->census_runs, 1);  // the resolution's: nothing was bound
  EXPECT_EQ(editor_->injects, 0);
}

TEST_F(RunPromptTest, ByTidDeliveredAndFailed) {
  // A Codex tab: a typing its chat box refuses is the answer, not a cue for another road.
  censuses({census_of({tab("g0t2", "s1", {{"type", "codex"}, {"dom", {{"webview_id", "wv2"}, {"composer", "textarea"}}}})})});
  editor_->gained_sids = {"s1"};
  json answer = go({{"prompt", "x"}, {"tid", "g0t2"}, {"new", true}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["target"], "existing");
  EXPECT_EQ(answer["tid"], "g0t2");
  EXPECT_EQ(answer["delivered_to"], (json{{{"jsonl", transcripts_.transcript("s1").string()}, {"title", nullptr}}}));
  EXPECT_EQ(answer["state"], "delivered");
  EXPECT_EQ(transcripts_.snapshots(), 1);
  EXPECT_EQ(editor_->typed_into, (std::vector<std::string>{"wv2"}));  // g0t2's own chat box
  EXPECT_EQ(job()["tid"], "g0t2");
  EXPECT_EQ(job()["result"]["_hints"]["related"], json({"/ai-threads/run-prompt/status", "/ai-threads/wait"}));

  editor_->inject = {{"ok", false}, {"error", "chat box not found"}};
  transcripts_.clear();
  answer = go({{"prompt", "x"}, {"tid", "g0t2"}}, "j2");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["inject"]["error"], "chat box not found");
  EXPECT_TRUE(answer["delivered_to"].is_null());
  // Nothing typed: no transcript is searched for the prompt.
  EXPECT_EQ(transcripts_.scans(), testing::TranscriptHome::Scans{"snapshot #1"});
  EXPECT_EQ(answer["_hints"]["note"],
            "The thread exists but did not take the text; inject carries what the composer looked like.");
  EXPECT_EQ(job("j2")["state"], "failed");
}

TEST_F(RunPromptTest, ByTidTypingThatOutlastsItsLimitFails) {
  censuses({census_of({tab("", "s1")})});
  editor_->typing_hangs = true;
  const json answer = go({{"prompt", "x"}, {"tid", ""}, {"submit", false}});
  EXPECT_EQ(answer["inject"], json({{"error", "delivering the prompt timed out after 40s"}, {"ok", false}}));
  EXPECT_EQ(answer["state"], "failed");
  EXPECT_EQ(transcripts_.snapshots(), 0);  // submit:false takes no snapshot
  EXPECT_EQ(editor_->injects, 1);
}

TEST_F(RunPromptTest, BySidVerdicts) {
  struct Case {
    std::string name;
    bool submit;
    json inject;
    std::vector<std::string> gained;
    bool ok;
    std::string state;
    std::string error;
  } cases[] = {
      {"delivered", true, {{"ok", true}}, {"s1"}, true, "delivered", ""},
      {"alias", true, {{"ok", true}}, {"s0"}, true, "delivered", ""},
      // The error names the sids in the order the scan found them (checked below).
      {"misrouted", true, {{"ok", true}}, {"s7", "s8"}, false, "misrouted", ""},
      {"unconfirmed", true, {{"ok", true}}, {}, false, "submit_unconfirmed",
       "sent from s1's own chat box, but its transcript did not show the prompt within 6 s"},
      {"prefilled", false, {{"ok", true}}, {"s1"}, true, "delivered", ""},
      {"not typed", true, {{"ok", false}, {"error", "did not accept the text"}}, {}, false, "failed",
       "did not accept the text"},
      {"not typed, no error", true, {{"ok", false}}, {}, false, "failed",
       "the conversation's own chat box did not take the text: nothing was sent"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    note_sid_replaced("s0", "s1");
    censuses({census_of({tab("g0t1", "s1")})});
    editor_->inject = c.inject;
    editor_->gained_sids = c.gained;
    transcripts_.clear();
    const std::string id = "j" + std::to_string(n++);
    if (c.name == "misrouted") ::testing::internal::CaptureStderr();
    const json answer = go({{"prompt", "x"}, {"sid", "s1"}, {"tid", "g9t9"}, {"submit", c.submit}}, id);
    const std::string logged = c.name == "misrouted" ? ::testing::internal::GetCapturedStderr() : "";
    EXPECT_EQ(answer["ok"], c.ok);
    EXPECT_EQ(answer["state"], c.state);
    EXPECT_EQ(answer["tid"], "g0t1");
    EXPECT_EQ(answer["sid"], "s1");
    if (c.name == "misrouted") {
      const auto gained = answer["delivered_to_sids"].get<std::vector<std::string>>();
      ASSERT_EQ(gained.size(), 2u) << answer;
      EXPECT_EQ(std::set<std::string>(gained.begin(), gained.end()), (std::set<std::string>{"s7", "s8"}));
      EXPECT_EQ(answer["error"], fmt::format("the prompt appeared in {}, {} instead of s1", gained[0], gained[1]));
      // The sids as every log line shows a list.
      EXPECT_NE(logged.find(fmt::format(R"(run-prompt by sid s1 via tab g0t1: Misrouted(["{}", "{}"]))", gained[0],
                                        gained[1])),
                std::string::npos)
          << logged;
    } else if (c.error.empty()) {
      EXPECT_FALSE(answer.contains("error")) << answer;
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
    EXPECT_EQ(job(id)["state"], c.state);
    EXPECT_EQ(job(id)["webview_id"], "wv1");
    EXPECT_EQ(job(id)["sid_wanted"], "s1");
    EXPECT_EQ(transcripts_.snapshots(), c.submit ? 1 : 0);
    if (c.name == "delivered") {
      EXPECT_EQ(answer["confirmed"], true);
      EXPECT_EQ(answer["delivered_to_sids"], json({"s1"}));
    }
    if (c.name == "prefilled") {
      EXPECT_EQ(answer["submitted"], false);
      EXPECT_TRUE(answer["delivered_to"].is_null());
      EXPECT_FALSE(answer["_hints"].contains("related"));
    }
  }
  // The lock is free again after every road.
  EXPECT_TRUE(delivery_.inject_lock().try_lock().has_value());
}

TEST_F(RunPromptTest, BySidRefusalsBeforeTyping) {
  censuses({census_of({tab("g0t1", "s1")})});

  editor_->shown = "s5";
  json answer = go({{"prompt", "x"}, {"sid", "s1"}}, "live");
  EXPECT_EQ(answer["error"], "tab g0t1 is showing conversation s5, not s1: nothing was delivered");
  EXPECT_EQ(answer["live_conversation"], "s5");
  EXPECT_EQ(job("live")["state"], "rejected");
  editor_->shown.reset();

  // The tab closes between the resolution and the binding.
  censuses({census_of({tab("g0t1", "s1")}), census_of(json::array())});
  answer = go({{"prompt", "x"}, {"sid", "s1"}}, "refused");
  EXPECT_EQ(answer, [] {
    json expected = sid_refusal("s1", SidRefusal{SidNotOpen{}}).answer();
    expected["job"] = "refused";
    expected["state"] = "rejected";
    return expected;
  }());

  censuses({census_of({tab("g0t1", "s1")})});
  const int before = editor_->census_runs;
  {
    auto held = delivery_.inject_lock().try_lock();
    ASSERT_TRUE(held);
    answer = go({{"prompt", "x"}, {"sid", "s1"}}, "locked");
  }
  EXPECT_EQ(answer["error"], "another delivery has held the editor for 90 s: nothing was delivered");
  EXPECT_EQ(job("locked")["state"], "rejected");
  EXPECT_EQ(editor_->injects, 0);
  EXPECT_EQ(editor_->census_runs - before, 1);  // the lock refusal binds nothing: the resolution's census only
  EXPECT_TRUE(delivery_.inject_lock().try_lock().has_value());
}

TEST_F(RunPromptTest, BySidTypingThatOutlastsItsLimitIsNotTyped) {
  censuses({census_of({tab("g0t1", "s1")})});
  editor_->typing_hangs = true;
  const json answer = go({{"prompt", "x"}, {"sid", "s1"}});
  EXPECT_EQ(answer["error"], "delivering the prompt timed out after 40s");
  EXPECT_EQ(answer["state"], "failed");
  EXPECT_EQ(editor_->injects, 1);  // the typing reached the box, which never answered
  EXPECT_TRUE(delivery_.inject_lock().try_lock().has_value());
}

TEST_F(RunPromptTest, NewThreadsGoThroughThePickerToARoadNotInThisBuild) {
  // What the job held when the road started (finishing it drops what it staged).
  auto seen = std::make_shared<json>();
  const RunPromptNewThread road{.roads = {{"claude", [seen, this](RunPromptRequest request,
                                                                   std::string type) -> boost::asio::awaitable<json> {
    *seen = ai_threads_backend_job(jobs_, request.job).value_or(json());
    co_return ai_job_done(jobs_, clock_, request.job, "failed", {{"ok", false}, {"road", type}});
  }}}};
  // The picker with nobody to show it: the default comes once the countdown's page never beats.
  Delivery countdown{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.picker = PickerOptions{.tick = 20ms, .stale = 100ms}}};
  json answer = go({{"prompt", "hi"}, {"new", true}, {"type", ""}, {"name", "  Fix  "}, {"tags", {"a", 3, "app:x"}}},
                   "j", &countdown, &road);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["road"], "claude");
  EXPECT_EQ(job()["state"], "failed");
  EXPECT_EQ(job()["picked_by"], "default");
  EXPECT_EQ(job()["type"], "claude");
  EXPECT_EQ((*seen)["stage_name"], "Fix");
  EXPECT_EQ((*seen)["stage_tags"], json({"a", "app:x"}));

  // A type without a road in the table.
  answer = go({{"prompt", "hi"}, {"new", true}, {"type", "codex"}, {"sid", "s9"}}, "j2", nullptr, &road);
  EXPECT_EQ(answer["error"], "opening a new Codex thread is not available in this build");
  EXPECT_EQ(job("j2")["picked_by"], "caller");
  EXPECT_EQ(job("j2")["type"], "codex");
  EXPECT_EQ(job("j2")["state"], "failed");

  // A picker that ends the run: the person cancels on the page, that answer stands and no road runs.
  Delivery asking{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, {.picker = PickerOptions{.tick = 20ms}}};
  auto running = std::async(std::launch::async, [&] { return go({{"prompt", "hi"}, {"new", true}}, "j3", &asking); });
  bool cancelled = false;
  while (!cancelled && running.wait_for(10ms) != std::future_status::ready) {
    PickWaiters& waiters = asking.pick_memory().waiters;
    std::lock_guard lock(waiters.mutex);
    for (auto& [id, waiter] : waiters.by_id) cancelled = waiter->send({{"cancelled", true}}) || cancelled;
  }
  EXPECT_TRUE(cancelled);
  answer = running.get();
  EXPECT_EQ(answer["cancelled"], true);
  EXPECT_EQ(job("j3")["state"], "cancelled");
}

// The poll over real transcripts in a fixture home, the workspace's scans run by real bash and
// python3; the wrapped exec counts the scans and lets a transcript gain the prompt after one.
class EvidenceTest : public ::testing::Test {
 protected:
  static constexpr auto kGap = 20ms;
  void SetUp() override { td::test::fresh_disk_sessions(); }
  void TearDown() override { td::test::fresh_disk_sessions(); }

  std::filesystem::path transcript(const std::string& name) const { return home_.home() / ".claude/projects/-work" / name; }
  void write(const std::string& name, const std::string& text) const { home_.put(".claude/projects/-work/" + name, text); }
  void append(const std::string& name, const std::string& text) const {
    std::ofstream out(transcript(name), std::ios::app | std::ios::binary);
    out << text;
  }
  static std::string titled(const std::string& text, const std::string& title) {
    return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n" +
           json{{"type", "ai-title"}, {"aiTitle", title}}.dump() + "\n";
  }

  testing::FixtureHome home_;
  std::atomic<int> scans_{0}, listings_{0};
  std::mutex mutex_;
  std::function<void(int)> after_scan_;  // with the number of scans so far
  // The poll's scans and listings run in the fixture home, counted.
  const SessionScriptRunner runner_{
      .exec = [this](const std::string& command) {
        auto result = home_.run(command);
        const int n = ++scans_;
        std::lock_guard lock(mutex_);
        if (after_scan_) after_scan_(n);
        return result;
      },
      .exec_streamed = [this](const std::string& command, std::chrono::milliseconds) {
        ++listings_;
        return home_.run(command);
      }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = runner_, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                     {.evidence = EvidenceOptions{.tries = 4, .gap = kGap}}};
};

TEST_F(EvidenceTest, PollScansUntilThePromptShows) {
  EXPECT_TRUE(run_on_tasks(delivery_evidence_poll(delivery_, "x", PromptSnapshot{"t"}, false)).is_null());
  EXPECT_EQ(scans_, 0);

  const std::string prompt = "Fix the build on the main branch";
  write("a.jsonl", titled("older words", "Fix build"));
  write("b.jsonl", "{\"text\":\"older\"}\n");
  write("c.jsonl", titled("unrelated", "Other"));
  const PromptSnapshot snap = run_on_tasks(ai_threads_prompt_snapshot(delivery_.prompt_scans(), base::system_clock(), runner_));
  ASSERT_FALSE(snap.is_empty());
  scans_ = 0;
  {
    std::lock_guard lock(mutex_);
    after_scan_ = [&](int n) {
      if (n != 1) return;  // the first scan finds nothing; the prompt arrives before the second
      append("a.jsonl", json{{"text", prompt}}.dump() + "\n");
      append("b.jsonl", json{{"text", prompt}}.dump() + "\n");
    };
  }
  const auto started = std::chrono::steady_clock::now();
  json found = run_on_tasks(delivery_evidence_poll(delivery_, prompt, snap, true));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kGap);  // a gap before each of the two scans
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(listings_, 1);
  ASSERT_TRUE(found.is_array()) << found;
  std::sort(found.begin(), found.end(), [](const json& l, const json& r) { return l["jsonl"] < r["jsonl"]; });
  EXPECT_EQ(found, (json{{{"jsonl", transcript("a.jsonl").string()}, {"title", "Fix build"}},
                         {{"jsonl", transcript("b.jsonl").string()}, {"title", nullptr}}}));
  EXPECT_TRUE(delivered_to_titled(found));
  EXPECT_FALSE(delivered_to_titled(json::parse(R"([{"jsonl":"/a","title":""},{"jsonl":"/b","title":null}])")));
  EXPECT_EQ(delivered_to_sids(found), (std::vector<std::string>{"a", "b"}));

  // Nothing gained: every try scans, and the list is empty.
  {
    std::lock_guard lock(mutex_);
    after_scan_ = nullptr;
  }
  const PromptSnapshot later = run_on_tasks(ai_threads_prompt_snapshot(delivery_.prompt_scans(), base::system_clock(), runner_));
  ASSERT_FALSE(later.is_empty());
  scans_ = 0;
  listings_ = 0;
  EXPECT_EQ(run_on_tasks(delivery_evidence_poll(delivery_, prompt, later, true)), json::array());
  EXPECT_EQ(scans_, 4);
  EXPECT_EQ(listings_, 0);
}

TEST(RunPromptProbes, TabRowTests) {
  auto panel = [](int group, int tab, std::string res, bool active, std::string sid = "") {
    json row = {{"groupIndex", group}, {"tabIndex", tab}, {"resource", res}, {"active", active}};
    if (!sid.empty()) row["sessionId"] = sid;
    return row;
  };
  const std::vector<json> rows = {
      panel(0, 0, "x/panel/new?a=1", true),  // a query after the ending
      panel(0, 1, "x/panel/new", false),     // not in front
      panel(1, 0, "x/panel/new", true, "s"),
      panel(1, 1, "u/panel/new", true),
      panel(2, 0, "v/panel/new", true),
  };
  EXPECT_EQ(active_empty_panel(rows)->at("resource"), "u/panel/new");
  GuardedSet used;
  used.insert("u/panel/new");
  GuardedSet claims;
  EXPECT_EQ(free_empty_panel(rows, used, {}, claims)->at("resource"), "v/panel/new");
  EXPECT_FALSE(free_empty_panel(rows, used, {"g2t0"}, claims).has_value());
  used.clear();
  claims.insert("g1t1");
  EXPECT_EQ(free_empty_panel(rows, used, {}, claims)->at("resource"), "v/panel/new");
}

class RunPromptRouteTest : public test::JobClockTest {
 protected:
  RunPromptRouteTest() { install_run_prompt_routes(routes_); }
  // The jobs' time is the fixture's, moved by hand; every wait passes at once.
  ::td::test::TestClock waits_;
  testing::SplitClock split_clock_{clock_, waits_};
  Delivery delivery_{{.clock = split_clock_, .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  RunPromptRoutes routes_{.delivery = delivery_, .wake_editor = workspace::wake_editor_for_work};
  ::td::test::DispatchHarness harness_;
};

TEST_F(RunPromptRouteTest, NothingAddressedJobIsRejectedThenDroppedAfter200Finished) {
  json answer = harness_.post("/ai-threads/run-prompt", R"({"prompt":"x","job":"j1"})").json();
  EXPECT_EQ(answer["state"], "rejected");
  EXPECT_EQ(answer["job"], "j1");
  EXPECT_EQ(answer["error"],
            "pass 'tid' (existing thread) or new: true (fresh thread; add type:claude|codex|kimi to skip the picker)");

  json status = harness_.get("/ai-threads/run-prompt/status?job=j1").json();
  EXPECT_EQ(status["terminal"], true);
  EXPECT_EQ(status["failed"], true);
  EXPECT_EQ(status["step"], 3);
  EXPECT_EQ(status["human"], "rejected");
  EXPECT_EQ(status["job"]["result"]["state"], "rejected");

  // A body that is not JSON gets a fresh job id and answers the missing prompt.
  answer = harness_.post("/ai-threads/run-prompt", "not json").json();
  EXPECT_EQ(answer["error"], "missing 'prompt'");
  EXPECT_EQ(answer["job"].get<std::string>().size(), 36u);

  for (int i = 0; i < 229; ++i) {
    advance(1);
    harness_.post("/ai-threads/run-prompt", json({{"prompt", "x"}, {"job", "k" + std::to_string(i)}}).dump());
  }
  status = harness_.get("/ai-threads/run-prompt/status?job=j1").json();
  EXPECT_EQ(status["ok"], false);
  EXPECT_EQ(status["error"], "unknown job");
  EXPECT_EQ(harness_.get("/ai-threads/run-prompt/status").json()["jobs"].size(), 20u);
}

// A delivery handed a job table of its own opens, finishes and reports its jobs there alone.
class RunPromptOwnTableTest : public test::JobClockTest {
 protected:
  RunPromptOwnTableTest() { install_run_prompt_routes(routes_); }
  base::Guarded<JobTable> own_jobs_ = td::test::process_job_table();
  ::td::test::TestClock waits_;
  testing::SplitClock split_clock_{clock_, waits_};
  Delivery delivery_{{.clock = split_clock_, .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = own_jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  RunPromptRoutes routes_{.delivery = delivery_, .wake_editor = workspace::wake_editor_for_work};
  ::td::test::DispatchHarness harness_;
};

TEST_F(RunPromptOwnTableTest, TheJobLivesInTheTableTheDeliveryWasHanded) {
  set_now(5000);
  const json answer = harness_.post("/ai-threads/run-prompt", R"({"prompt":"x","job":"own"})").json();
  EXPECT_EQ(answer["state"], "rejected");
  EXPECT_FALSE(ai_threads_backend_job(jobs_, "own").has_value());
  const std::optional<json> kept = ai_threads_backend_job(own_jobs_, "own");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["state"], "rejected");
  EXPECT_EQ((*kept)["started_ms"], 5000);
  const json status = harness_.get("/ai-threads/run-prompt/status?job=own").json();
  EXPECT_EQ(status["terminal"], true);
  EXPECT_EQ(status["job"]["result"]["state"], "rejected");
}

TEST_F(RunPromptRouteTest, BackgroundAnswersAcceptedAndTheJobFinishesDetached) {
  const json answer =
      harness_.post("/ai-threads/run-prompt", R"({"prompt":"hi","new":true,"type":"codex","background":true,"job":"bg"})").json();
  EXPECT_EQ(answer, run_prompt_accepted_answer("bg"));
  json status;
  for (int i = 0; i < 200; ++i) {
    status = harness_.get("/ai-threads/run-prompt/status?job=bg").json();
    if (status["terminal"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["picked_by"], "caller");
  EXPECT_EQ(status["type"], "codex");
  EXPECT_EQ(status["error"], "opening a new Codex thread is not available in this build");
}

TEST_F(RunPromptRouteTest, KeepFrontRunsOnlyForFocusFalse) {
  // No editor extension answers here: the keeper reads the tab list only for exactly focus:false,
  // and says it had nothing to restore to.
  const json kept = harness_.post("/ai-threads/run-prompt", R"({"job":"kept","prompt":"x","focus":false})").json();
  EXPECT_EQ(kept["focus_restored"],
            (json{{"ok", false},
                  {"error", "the editor's tab list did not answer before the delivery, so there was nothing to restore "
                            "to"}}));
  // The job records it too, for a caller that follows the job rather than the answer.
  EXPECT_EQ(harness_.get("/ai-threads/run-prompt/status?job=kept").json()["job"]["focus_restored"], kept["focus_restored"]);
  EXPECT_FALSE(harness_.post("/ai-threads/run-prompt", R"({"prompt":"x","focus":"false"})").json().contains("focus_restored"));
  EXPECT_FALSE(harness_.post("/ai-threads/run-prompt", R"({"prompt":"x"})").json().contains("focus_restored"));
}

}  // namespace
}  // namespace td::ai
