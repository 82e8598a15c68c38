// The /ai-threads readers over real HTTP against this build's control server: parked and active
// listing, the settings with a steered workspace probe, the long-poll and the tab mirror.

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "ai/census/scripts.h"
#include "ai/census/thread_routes.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/dirs.h"
#include "control/dispatch_harness.h"
#include "support/own_process.h"
#include "support/test_clock.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ThreadRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_thread_routes(routes_);
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = harness_.port();  // the census's last resort asks this server's /iframe-eval
    ports.cdp = test::free_port();
    base::set_runtime_ports(ports);
  }
  static ThreadRoutes::Options options() {
    ThreadRoutes::Options options;
    options.wait = 1500ms;
    options.census.eval.editor_secs = 1;
    return options;
  }

  test::DispatchHarness harness_;
  // The probes' time limit never runs out here: the clock moves only when a test says. The long
  // poll waits out its real limit.
  td::test::TestClock clock_{td::test::TestClock::Mode::manual};
  // The test's own prompt jobs, the ones the tabs route lists.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The routes' own thread cache, whose changes the long poll waits on.
  ThreadCacheStores cache_;
  ThreadRoutes routes_{{.probe =
                            [this](const std::string& c) {
                              std::lock_guard lock(mutex_);
                              commands_.push_back(c);
                              return output_.empty()
                                         ? workspace::ExecResult(std::unexpected(std::string("workspace is not running")))
                                         : workspace::ExecResult(output_.front() == "" ? "" : output_.front());
                            },
                        .clock = clock_,
                        .poll_clock = base::system_clock(),
                        .jobs = jobs_,
                        .cache = cache_,
                        .census = td::test::slot_census_run()},
                       options()};
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> output_;
};

// The census's gate, its refusals this boot and the tree's sequence are the process's: a case
// that reads them from their start runs in a process of its own.
TEST_F(ThreadRoutesTest, FreshHomeIsParkedThenActivationLetsTheCensusRun) {
  if (!td::test::own_process()) return;
  ASSERT_FALSE(ai_threads_activated());
  EXPECT_EQ(harness_.get("/ai-threads?fresh=1").body,
            R"({"_hints":{"note":"AI Threads is parked: the panel has not been opened this session. Open it from Add )"
            R"(Panel (+), or POST /ai-threads/activate. Parked means zero background work; this read did not scan the )"
            R"(editor.","related":["/ai-threads/activate"]},"activated":false,"groups":[],"ok":true})");
  EXPECT_EQ(ai_threads_tree_seq(cache_), 0u);

  EXPECT_EQ(harness_.post("/ai-threads/activate").json(), json({{"active", true}, {"ok", true}}));
  EXPECT_TRUE(std::filesystem::exists(base::dirs_path("ai-threads-activated.json")));
  const json answer = harness_.get("/ai-threads").json();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "workbench not rendered (VS Code still loading?)");
  EXPECT_TRUE(answer["walk_current"].is_null());
  EXPECT_EQ(answer["scanning"], true);
  EXPECT_FALSE(ai_threads_cache_get(cache_, 1h, clock_));  // a failed census is not cached

  // A cached census young enough is answered with the walk and the scan state.
  ai_threads_cache_put(cache_, {{"ok", true}, {"groups", json::array()}, {"summary", {{"foreground", 7}}}}, clock_);
  set_ai_threads_walk("g0t1");
  const json cached = harness_.get("/ai-threads").json();
  EXPECT_EQ(cached["walk_current"], "g0t1");
  EXPECT_EQ(cached["summary"]["foreground"], 7);  // no page answered: unchanged
  EXPECT_TRUE(cached.contains("cache_age_ms"));
}

TEST_F(ThreadRoutesTest, SettingsWithoutAWorkspaceAreTheDefaultsAndNothingInstalled) {
  const json s = harness_.get("/ai-threads/settings").json();
  EXPECT_EQ(s["installed"], json({{"claude", false}, {"codex", false}, {"kimi", false}}));
  EXPECT_EQ(s["versions"], json({{"claude", nullptr}, {"codex", nullptr}, {"kimi", nullptr}}));
  EXPECT_EQ(s["hooks"]["status"], "not_installed");
  EXPECT_EQ(s["hooks"]["for"], json::array());
  EXPECT_EQ(s["hooks"]["events_received"], 0);
  EXPECT_TRUE(s["hooks"]["last_event"].is_null());
  for (const char* key : {"default_ai", "full_census_max_secs", "keep_new_threads_in_group", "monitor", "open_as",
                          "sweep_interval_secs", "wiki_issues_auto_inject", "wiki_issues_monitor"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  EXPECT_EQ(s.size(), 11u);  // nine settings, `hooks` among them replaced, plus installed and versions
  ASSERT_EQ(commands_.size(), 2u);
  EXPECT_EQ(commands_[0], cli_versions_script_source());
  EXPECT_EQ(commands_[1], hook_probe_script_source());

  const json saved = harness_.post("/ai-threads/settings", R"({"open_as":{"codex":"terminal"}})").json();
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["settings"]["open_as"],
            json({{"antigravity", "tab"}, {"claude", "tab"}, {"codex", "terminal"}, {"kimi", "tab"}}));
  // A body that is not JSON applies nothing but still writes the settings.
  EXPECT_EQ(harness_.post("/ai-threads/settings", "{oops").json()["settings"], saved["settings"]);
}

TEST_F(ThreadRoutesTest, SettingsReadTheProbesOutput) {
  output_ = {"CLAUDE=2.1.3 (Claude Code)\nCODEX=\nKIMI=kimi 0.9\n"};
  ai_threads_hook_record(cache_, clock_, {{"hook_event_name", "Stop"}});
  // The same text answers both probes here; its first line is not "yes", so no Claude hook.
  const json s = harness_.get("/ai-threads/settings").json();
  EXPECT_EQ(s["versions"], json({{"claude", "2.1.3 (Claude Code)"}, {"codex", nullptr}, {"kimi", "kimi 0.9"}}));
  EXPECT_EQ(s["installed"], json({{"claude", true}, {"codex", false}, {"kimi", true}}));
  EXPECT_EQ(s["hooks"]["events_received"], 1);
  EXPECT_EQ(s["hooks"]["last_event_age_secs"], 0);
  EXPECT_EQ(s["hooks"]["status"], "not_installed");
}

TEST_F(ThreadRoutesTest, WaitAnswersAHeartbeatWithoutAChangeAndWakesOnACensus) {
  if (!td::test::own_process()) return;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(harness_.get("/ai-threads/wait?since=0").body, R"({"heartbeat":true,"ok":true,"seq":0})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);

  auto waiting = std::async(std::launch::async, [this] { return harness_.get("/ai-threads/wait?since=+0").json(); });
  std::this_thread::sleep_for(200ms);
  const auto put_at = std::chrono::steady_clock::now();
  ai_threads_cache_put(cache_, {{"ok", true}, {"groups", json::array()}}, clock_);
  const json woken = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - put_at, 1000ms);
  EXPECT_EQ(woken["seq"], 1);
  EXPECT_EQ(woken["ok"], true);
  EXPECT_TRUE(woken["walk_current"].is_null());
  // Behind the sequence: at once; an unreadable since counts as 0.
  EXPECT_EQ(harness_.get("/ai-threads/wait?since=x").json()["seq"], 1);
}

TEST_F(ThreadRoutesTest, WaitWithoutACensusSaysSo) {
  if (!td::test::own_process()) return;
  ai_threads_tree_bump(cache_);
  EXPECT_EQ(harness_.get("/ai-threads/wait").json(),
            json({{"error", "no census yet"}, {"ok", false}, {"scanning", false}, {"seq", 1}, {"walk_current", nullptr}}));
}

TEST_F(ThreadRoutesTest, TabsReadTheMirrorSessionsAndJobs) {
  // The mirror, the Claude sessions and the backend jobs are the process's own, read from their
  // first state: a program running every suite in one process has filled them before.
  if (!td::test::own_process()) return;
  json answer = harness_.get("/ai-threads/tabs").json();
  EXPECT_EQ(answer["mirror"], json({{"age_ms", nullptr}, {"connected", false}, {"frames", 0}}));
  EXPECT_EQ(answer["tabs"], json::array());
  EXPECT_EQ(answer["claude_sessions"], json::array());
  EXPECT_EQ(answer["backend_jobs"], json::array());
  set_ai_tabs_mirror(json::array({{{"label", "Claude"}}}), clock_.now());
  set_ai_tabs_mirror_connected(true);
  count_ai_tabs_mirror_frame();
  set_ai_threads_backend_job(jobs_, "j1", {{"id", "j1"}});
  for (int i = 0; i < 60; ++i) record_ai_claude_session(clock_, {{"session_id", std::to_string(i)}});
  answer = harness_.get("/ai-threads/tabs").json();
  EXPECT_EQ(answer["mirror"]["connected"], true);
  EXPECT_EQ(answer["mirror"]["frames"], 1);
  EXPECT_TRUE(answer["mirror"]["age_ms"].is_number_unsigned());
  EXPECT_EQ(answer["tabs"][0]["label"], "Claude");
  EXPECT_EQ(answer["claude_sessions"].size(), 50u);
  EXPECT_EQ(answer["claude_sessions"][0]["session_id"], "59");
  EXPECT_EQ(answer["backend_jobs"], json::array({{{"id", "j1"}}}));
}

}  // namespace
}  // namespace td::ai
