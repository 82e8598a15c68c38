// A run-prompt's new Claude conversation: the limits `timeoutSec` gives, which start a request
// takes, the refused start that falls back to the legacy tab road, the headless start's forwarded
// job and labels, and the wait:true answer, all on an injected clock with the starts scripted.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ai/claude/claude_panel.h"
#include "ai/job_state/claude_session_records.h"
#include "ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "ai/thread_stores.h"
#include "ai/threads/claude_thread.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ClaudeThreadLimits, TimeoutSecGivesThreeLimits) {
  struct Case {
    json body;
    std::uint64_t backend, tabfirst, wait;
  };
  const std::vector<Case> cases = {
      {json::object(), 300, 600, 330},
      {{{"timeoutSec", 10}}, 30, 30, 60},
      {{{"timeoutSec", 120}}, 120, 120, 150},
      {{{"timeoutSec", 5000}}, 900, 3600, 930},
      {{{"timeoutSec", -5}}, 300, 600, 330},
      {{{"timeoutSec", 12.5}}, 300, 600, 330},
      {{{"timeoutSec", "60"}}, 300, 600, 330},
      {{{"timeoutSec", true}}, 300, 600, 330},
  };
  for (const Case& c : cases) {
    const ClaudeThreadLimits limits = claude_thread_limits(c.body);
    EXPECT_EQ(limits.backend_secs, c.backend) << c.body.dump();
    EXPECT_EQ(limits.tabfirst_secs, c.tabfirst) << c.body.dump();
    EXPECT_EQ(limits.wait_secs, c.wait) << c.body.dump();
  }
}

TEST(ClaudeThreadLimits, OnlyJsonBooleansChooseTheStart) {
  struct Case {
    json body;
    bool submit;
    ClaudeStart start;
  };
  const std::vector<Case> cases = {
      {json::object(), true, ClaudeStart::tab_first},
      {{{"fast", false}}, true, ClaudeStart::legacy},
      {{{"fast", "false"}}, true, ClaudeStart::tab_first},
      {{{"backend", true}}, true, ClaudeStart::backend},
      {{{"backend", true}, {"fast", false}}, true, ClaudeStart::backend},
      {{{"backend", 1}}, true, ClaudeStart::tab_first},
      {{{"backend", true}}, false, ClaudeStart::legacy},
      {json::object(), false, ClaudeStart::legacy},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_start_wanted(c.body, c.submit), c.start) << c.body.dump();
}

// The road behind run-prompt, with both starts and the legacy road scripted and the clock moved by
// each pause of a wait.
class ClaudeThreadRoad : public td::test::AppDataTest {
 protected:
  ClaudeThreadRoad() {
    reset_job_table_for_tests();
  }
  ~ClaudeThreadRoad() override {
    base::wait_for_spawned_tasks(5s);
    reset_job_table_for_tests();
  }

  struct Calls {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string call) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(call));
    }
    std::vector<std::string> list() {
      std::lock_guard lock(mutex);
      return seen;
    }
  };

  // The starts answer `tab` and `backend`; the extension offers the verb when `verb`; each pause
  // of a wait moves the clock a second and then runs `on_pause` (the test's job moves).
  void script(json tab, json backend, bool verb = true) {
    steps_.emplace(claude_thread_steps(), [this, tab, backend, verb](ClaudeThreadSteps& s) {
      s.has_verb = [this, verb](std::string name) -> boost::asio::awaitable<bool> {
        calls_->add("verb " + name);
        co_return verb;
      };
      s.tabfirst_start = [this, tab](std::string prompt, std::uint64_t secs, std::string job) -> boost::asio::awaitable<json> {
        calls_->add(fmt::format("tab {} {} {}", prompt, secs, job));
        json answer = tab;
        if (answer.value("ok", false)) {
          answer["job"] = job;
          ai_threads_job_patch(job, {{"state", "opening"}, {"mode", "tab"}});
        }
        co_return answer;
      };
      s.backend_start = [this, backend](std::string prompt, std::uint64_t secs) -> boost::asio::awaitable<json> {
        calls_->add(fmt::format("backend {} {}", prompt, secs));
        if (backend.value("ok", false)) {
          with_job_table([](JobMap& jobs) { jobs["sid-1"] = json{{"sid", "sid-1"}, {"state", "running"}}; });
        }
        co_return backend;
      };
      s.legacy = [this](RunPromptRequest request) -> boost::asio::awaitable<json> {
        calls_->add("legacy");
        co_return ai_job_done(request.job, "failed", {{"ok", false}, {"road", "legacy"}});
      };
      s.wait = [this](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
        now_->fetch_add(static_cast<std::uint64_t>(pause.count()));
        ++pauses_;
        if (on_pause) on_pause(pauses_.load());
        co_return;
      };
    });
  }

  json run(json body, const std::string& job = "run-1") {
    body["new"] = true;
    body["type"] = "claude";
    if (!body.contains("prompt")) body["prompt"] = "hello there";
    ai_job_open(job, body);
    return ::td::test::run_on_tasks(ai_threads_run_prompt_impl(nullptr, body, job));
  }
  static json job(const std::string& id) { return ai_threads_backend_job(id).value_or(json::object()); }

  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  base::ScopedInstall<JobClock> clock_{job_clock(), JobClock{.now_ms = [now = now_] { return now->load(); }}};
  base::ScopedInstall<RunPromptNewThread> road_{run_prompt_new_thread(),
                                                RunPromptNewThread{.roads = {{"claude", claude_thread_road}}}};
  std::optional<base::ScopedInstall<ClaudeThreadSteps>> steps_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::atomic<int> pauses_{0};
  std::function<void(int)> on_pause;
};

const json kTabStarted = {{"ok", true}, {"mode", "tab"}, {"state", "opening"}, {"target", "new"}};
const json kBackendStarted = {{"ok", true}, {"mode", "backend"}, {"job", "sid-1"}, {"sid", "sid-1"}, {"state", "running"}};

TEST_F(ClaudeThreadRoad, EachRequestTakesItsStart) {
  struct Case {
    json body;
    bool verb;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {json::object(), true, {"tab hello there 600 run-1"}},
      {{{"fast", false}}, true, {"legacy"}},
      {{{"backend", true}, {"submit", false}}, true, {"legacy"}},
      {{{"backend", true}}, false, {"verb claude.open-session", "legacy"}},
      {{{"backend", true}, {"timeoutSec", 5000}}, true, {"verb claude.open-session", "backend hello there 900"}},
      {{{"timeoutSec", 5000}}, true, {"tab hello there 3600 run-1"}},
  };
  for (const Case& c : cases) {
    calls_ = std::make_shared<Calls>();
    reset_job_table_for_tests();
    script(kTabStarted, kBackendStarted, c.verb);
    run(c.body);
    EXPECT_EQ(calls_->list(), c.calls) << c.body.dump();
  }
}

TEST_F(ClaudeThreadRoad, ATabFirstStartAnswersWithTheRunsOwnJob) {
  script(kTabStarted, kBackendStarted);
  const json answer = run(json::object());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "tab");
  EXPECT_EQ(answer["state"], "opening");
  EXPECT_EQ(answer["job"], "run-1");
  EXPECT_EQ(job("run-1")["state"], "opening");  // not forwarded, not finished
  EXPECT_FALSE(job("run-1").contains("forward"));
}

TEST_F(ClaudeThreadRoad, ARefusedStartIsLoggedAndTheLegacyRoadRuns) {
  script({{"ok", false}, {"error", "could not open a new Claude tab: no editor"}}, kBackendStarted);
  const json answer = run(json::object());
  EXPECT_EQ(answer["road"], "legacy");
  EXPECT_EQ(calls_->list(), (std::vector<std::string>{"tab hello there 600 run-1", "legacy"}));
  EXPECT_NE(log_text().find("[ai-threads] run-prompt new: job start refused (could not open a new Claude tab: no "
                            "editor), falling back to the legacy tab path"),
            std::string::npos)
      << log_text();

  // A refusal without its reason still says so.
  reset_job_table_for_tests();
  script(kTabStarted, {{"ok", false}});
  run({{"backend", true}});
  EXPECT_NE(log_text().find("job start refused (?), falling back"), std::string::npos) << log_text();
}

TEST_F(ClaudeThreadRoad, WithoutAnEditorTheTabFirstStartIsRefused) {
  // The real tab-first start, with the editor command failing as it does when no editor answers.
  steps_.emplace(claude_thread_steps(), [this](ClaudeThreadSteps& s) {
    s.legacy = [this](RunPromptRequest request) -> boost::asio::awaitable<json> {
      calls_->add("legacy");
      co_return ai_job_done(request.job, "failed", {{"ok", false}});
    };
  });
  base::ScopedInstall<ClaudeTabFirstSteps> tab(claude_tabfirst_steps(), [](ClaudeTabFirstSteps& s) {
    s.tab_resources = []() -> boost::asio::awaitable<std::optional<std::vector<std::string>>> { co_return std::nullopt; };
    s.keep_awake = [](std::uint64_t) {};
  });
  base::ScopedInstall<ClaudePanelSteps> panel(claude_panel_steps(), [](ClaudePanelSteps& s) {
    s.command = [](std::string, std::optional<json>) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return std::unexpected("velk-vscode unreachable");
    };
  });
  run(json::object());
  EXPECT_EQ(calls_->list(), std::vector<std::string>{"legacy"});
  EXPECT_NE(log_text().find("[ai-threads] run-prompt new: job start refused (could not open a new Claude tab: "
                            "Failed to open Claude Code with message: velk-vscode unreachable), falling back to the "
                            "legacy tab path"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(job("run-1").value("mode", ""), "run-prompt");  // no tab-first record was written
}

TEST_F(ClaudeThreadRoad, AHeadlessStartForwardsTheRunAndLabelsTheSession) {
  script(kTabStarted, kBackendStarted);
  const json answer = run({{"backend", true}, {"name", "  Release notes "}});
  EXPECT_EQ(answer, kBackendStarted);
  const json run_job = job("run-1");
  EXPECT_EQ(run_job["state"], "forwarded");
  EXPECT_EQ(run_job["forward"], "sid-1");
  EXPECT_EQ(run_job["mode"], "backend");
  EXPECT_EQ(run_job["type"], "claude");
  EXPECT_EQ(run_job["stage_name"], "");
  EXPECT_EQ(run_job["stage_tags"], json::array());
  EXPECT_EQ(run_job["label_applied"], (json{{"key", "claude:sid-1"}, {"name", "Release notes"}, {"tags", json::array()}}));
  EXPECT_EQ(ai_threads_names()["claude:sid-1"], "Release notes");
  EXPECT_FALSE(ai_threads_tags().contains("claude:sid-1"));

  // Tags alone go to the tag store, and a tab-first job keeps its staged labels.
  reset_job_table_for_tests();
  run({{"backend", true}, {"tags", {"a", "b"}}}, "run-2");
  EXPECT_EQ(ai_threads_tags()["claude:sid-1"], (json{"a", "b"}));
  EXPECT_EQ(job("run-2")["label_applied"]["name"], "");
  run({{"name", "Tab thread"}}, "run-3");
  EXPECT_EQ(job("run-3")["stage_name"], "Tab thread");
  EXPECT_FALSE(job("run-3").contains("label_applied"));
}

TEST_F(ClaudeThreadRoad, AWaitEndsOnASettledStateOrTheClock) {
  struct Case {
    std::vector<std::string> states;  // the job's state after each pause; the last one stays
    json body;
    bool ok;
    std::string state;
    int pauses;
  };
  const std::vector<Case> cases = {
      {{"prefilled", "submitted", "working", "done"}, {{"wait", true}}, true, "done", 4},
      {{"working"}, {{"wait", true}, {"timeoutSec", 10}}, true, "working", 60},
      {{"submitted", "submit_failed"}, {{"wait", true}}, false, "submit_failed", 2},
      {{"submitted"}, {{"wait", true}, {"timeoutSec", 10}}, false, "submitted", 60},
      {{"needs_you"}, {{"wait", true}}, true, "needs_you", 1},
  };
  for (const Case& c : cases) {
    reset_job_table_for_tests();
    pauses_ = 0;
    script(kTabStarted, kBackendStarted);
    on_pause = [&c](int pause) {
      const std::size_t at = std::min<std::size_t>(pause, c.states.size()) - 1;
      ai_threads_job_patch("run-1", {{"state", c.states[at]}, {"tab_seen", true}});
    };
    const json answer = run(c.body);
    EXPECT_EQ(answer["ok"], c.ok) << c.body.dump() << " " << c.states.back();
    EXPECT_EQ(answer["state"], c.state);
    EXPECT_EQ(answer["tab_seen"], true);  // the job's members ride on the answer
    EXPECT_EQ(answer["mode"], "tab");
    EXPECT_EQ(pauses_.load(), c.pauses) << c.state;
  }
  on_pause = nullptr;
}

TEST_F(ClaudeThreadRoad, AJobThatDisappearsReadsAsRunningUntilTheDeadline) {
  script(kTabStarted, kBackendStarted);
  on_pause = [](int) { reset_job_table_for_tests(); };
  const json answer = run({{"wait", true}, {"timeoutSec", 30}});
  on_pause = nullptr;
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["state"], "opening");  // the start answer's own state stays
  EXPECT_EQ(pauses_.load(), 60);
}

}  // namespace
}  // namespace td::ai
