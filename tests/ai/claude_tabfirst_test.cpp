// The tab-first start of a new Claude conversation and its send task, on scripted editor answers
// and a clock each pause moves: the job record the open merges, the tab wait, the new tab's
// resource, the send tries and their failures (busy, signed out, minimised), and the two checks
// after the click.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "ai/job_state/job_table.h"
#include "ai/threads/claude_thread.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"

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

class ClaudeTabFirst : public ::testing::Test {
 protected:
  struct Editor {
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    std::deque<std::optional<std::size_t>> counts;  // the mirror's count at each read; the last stays
    std::deque<std::optional<std::vector<std::string>>> resources;
    std::deque<std::expected<json, std::string>> sends;  // the last one stays
    std::vector<std::string> probes;
    int send_tries = 0;
    int mirror_waits = 0;
    json page = json{{"chat_input", true}, {"state", "chat"}};
    json open = json{{"ok", true}};
    bool connected = true;
    bool off_screen = false;
    std::uint64_t awake = 0;
    std::atomic<bool> checks_released{false};
  };

  ClaudeTabFirst() {
    reset_job_table_for_tests();
    steps_.emplace(claude_tabfirst_steps(), [ed = ed_](ClaudeTabFirstSteps& s) {
      s.open_with_message = [ed](std::string) -> boost::asio::awaitable<json> {
        std::lock_guard lock(ed->mutex);
        co_return ed->open;
      };
      s.tab_resources = [ed]() -> boost::asio::awaitable<std::optional<std::vector<std::string>>> {
        std::lock_guard lock(ed->mutex);
        auto next = ed->resources.empty() ? std::nullopt : ed->resources.front();
        if (!ed->resources.empty()) ed->resources.pop_front();
        co_return next;
      };
      s.mirror_count = [ed]() -> std::optional<std::size_t> {
        std::lock_guard lock(ed->mutex);
        auto count = ed->counts.empty() ? std::nullopt : ed->counts.front();
        if (ed->counts.size() > 1) ed->counts.pop_front();
        return count;
      };
      s.mirror_connected = [ed] { return ed->connected; };
      s.off_screen = [ed] { return ed->off_screen; };
      s.keep_awake = [ed](std::uint64_t secs) { ed->awake = secs; };
      s.wait_mirror = [ed](std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
        std::lock_guard lock(ed->mutex);
        ++ed->mirror_waits;
        ed->now += std::min<std::chrono::milliseconds>(limit, 2500ms);
        co_return true;
      };
      s.send = [ed](std::string probe, std::string) -> boost::asio::awaitable<std::expected<json, std::string>> {
        std::lock_guard lock(ed->mutex);
        ed->probes.push_back(probe);
        ++ed->send_tries;
        auto answer = ed->sends.front();
        if (ed->sends.size() > 1) ed->sends.pop_front();
        co_return answer;
      };
      s.auth_page_state = [ed]() -> boost::asio::awaitable<json> {
        std::lock_guard lock(ed->mutex);
        co_return ed->page;
      };
      // The two checks after the click (pauses of a second or more) wait for the test.
      s.sleep = [ed](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
        if (pause >= 1s) {
          while (!ed->checks_released) co_await base::sleep_for(5ms);
        }
        std::lock_guard lock(ed->mutex);
        ed->now += pause;
      };
      s.now = [ed] {
        std::lock_guard lock(ed->mutex);
        return ed->now;
      };
    });
  }
  ~ClaudeTabFirst() override {
    ed_->checks_released = true;
    base::wait_for_spawned_tasks(10s);
    reset_job_table_for_tests();
  }

  json start(const std::string& prompt = "Fix the 'parser' \\ now\nplease", std::uint64_t secs = 600) {
    ai_job_open("job-1", {{"prompt", prompt}, {"new", true}});
    return ::td::test::run_on_tasks(ai_threads_tabfirst_prompt_start(prompt, secs, "job-1"));
  }
  // Waits (generously) until the job's state is one of `states`.
  static json job_in(std::initializer_list<std::string_view> states) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json job;
    while (std::chrono::steady_clock::now() < deadline) {
      job = ai_threads_backend_job("job-1").value_or(json::object());
      const std::string state = job.value("state", "");
      for (std::string_view wanted : states) {
        if (state == wanted) return job;
      }
      std::this_thread::sleep_for(10ms);
    }
    return job;
  }

  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  std::optional<base::ScopedInstall<ClaudeTabFirstSteps>> steps_;
};

TEST_F(ClaudeTabFirst, TheOpenMergesIntoTheRunsJobAndTheSendClicksInItsPanel) {
  ed_->counts = {1, 1, 2};
  ed_->resources = {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}};
  ed_->sends = {std::unexpected("no frame satisfied the probe"), json("no_input"), json("clicked")};
  const json answer = start("Fix the 'parser' \\ now\nplease — ünïcode");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["job"], "job-1");
  EXPECT_EQ(answer["state"], "opening");
  EXPECT_EQ(answer["_hints"]["related"], (json{"/ai-threads/run-prompt/status", "/ai-threads/tabs"}));
  EXPECT_EQ(ed_->awake, 60u);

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
  ai_job_open("job-1", {{"prompt", "hi"}});
  with_job_table([](JobMap& jobs) { jobs["job-1"]["started_ms"] = 1234; });
  ::td::test::run_on_tasks(ai_threads_tabfirst_prompt_start("hi", 600, "job-1"));
  EXPECT_EQ(ai_threads_backend_job("job-1").value()["started_ms"], 1234);
}

TEST_F(ClaudeTabFirst, ARefusedOpenWritesNothing) {
  ed_->open = json{{"ok", false}};
  const json answer = start();
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", "could not open a new Claude tab: ?"}}));
  EXPECT_EQ(ai_threads_backend_job("job-1").value()["mode"], "run-prompt");
  ed_->open = json{{"ok", false}, {"error", "Failed to open Claude Code with message: x"}};
  EXPECT_EQ(start()["error"], "could not open a new Claude tab: Failed to open Claude Code with message: x");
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
    reset_job_table_for_tests();
    {
      std::lock_guard lock(ed_->mutex);
      ed_->connected = c.connected;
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
    reset_job_table_for_tests();
    {
      std::lock_guard lock(ed_->mutex);
      ed_->off_screen = c.off_screen;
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
    reset_job_table_for_tests();
    ed_->checks_released = false;
    ed_->sends = {json("clicked")};
    start("hi", 30);
    job_in({"submitted"});
    if (!c.hook.empty()) ai_threads_job_patch("job-1", c.hook);
    ed_->checks_released = true;
    base::wait_for_spawned_tasks(10s);
    const json job = ai_threads_backend_job("job-1").value();
    EXPECT_EQ(job["state"], c.state);
    EXPECT_EQ(job.value("note", ""), c.note);
    EXPECT_EQ(job.contains("finished_ms"), !c.note.empty());
  }
}

}  // namespace
}  // namespace td::ai
