// The headless first turn of a new Claude conversation: the launch command run by bash in a
// fixture home with a fake `claude` on its login PATH (the workspace's editor route), the `.done`
// poll, the tab's open answered by the stand-in editor extension over loopback HTTP, the census it
// refreshes after, and the time-out on a scripted route and the turn's own clock.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "ai/census/census.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/scripts.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "fixture_home.h"
#include "standin_extension.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using workspace::RouteResult;

// The editor route's answer for what the workspace made of a command; none: the route is not usable.
RouteResult routed(const std::optional<workspace::ExecResult>& ran) {
  if (!ran) return RouteResult::unusable(RouteResult::Unusable::unanswered);
  return *ran ? RouteResult::output(**ran) : RouteResult::failure(ran->error());
}

TEST(ClaudeHeadlessCommand, ThePromptTravelsAsBase64AfterTheOptions) {
  const std::string command = claude_headless_command("S1", "-rf 'x'");
  EXPECT_EQ(command, "set -- \"$HOME/.velk/ai-threads/backend\" 'LXJmICd4Jw==' 'S1'\n" +
                         std::string(claude_headless_script_source()));
  EXPECT_NE(command.find("claude -p --session-id \"$2\" -- \"$(cat \"$1/$2.prompt\")\""), std::string::npos) << command;
  EXPECT_EQ(command.find("-rf"), std::string::npos);
  EXPECT_TRUE(command.ends_with("echo started\n"));
}

TEST(ClaudeHeadlessCommand, ADoneFileCountsOnlyAsADecimalStatus) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0\n", 0},       {" 7 ", 7},        {"+3", 3},       {"-2", -2},           {"abc", std::nullopt},
      {"", std::nullopt}, {"1 2", std::nullopt}, {"+-1", std::nullopt}, {"-", std::nullopt}, {"0x1", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, status] : cases) EXPECT_EQ(claude_done_status(text), status) << text;
}

class ClaudeHeadless : public td::test::AppDataTest {
 protected:
  ClaudeHeadless() {
    // As in a workspace, the login shell's profile puts the user's tools on PATH.
    home_.put(".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n");
    home_.put(".local/bin/claude",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$HOME/claude-args\"\n"
              "case \"$5\" in *fail*) echo 'boom on stderr' >&2; echo partial; exit 3;; esac\n"
              "printf '  The answer.\\n'\n");
    std::filesystem::permissions(home_.home() / ".local/bin/claude", std::filesystem::perms::owner_all);
  }
  ~ClaudeHeadless() override {
    base::wait_for_spawned_tasks(10s);
  }

  // The workspace's editor route runs in the fixture home; the extension answers the open with
  // `open`, or (without one) has gone, so nothing listens where the client finds it; AI Threads is
  // active, so the census is refreshed once the tab opened.
  void workspace(const std::optional<json>& open) {
    route_ = [this](const std::string& command, std::uint64_t) { return routed(home_.run(command)); };
    if (open) {
      ext_->behave("/claude/open-session", {{"status", 200}, {"body", open->dump()}});
    } else {
      ext_->stop();
    }
    (void)ai_threads_activate();
  }
  // Waits (generously) for the session's job to leave its running states.
  json settled(const std::string& sid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json job = ai_threads_backend_job(jobs_, sid).value_or(json::object());
      const std::string state = job.value("state", "");
      if (state != "running" && state != "opening") return job;
      std::this_thread::sleep_for(20ms);
    }
    return ai_threads_backend_job(jobs_, sid).value_or(json::object());
  }

  // What the extension was sent, each as {path, body}.
  std::vector<json> opened() const {
    std::vector<json> posts;
    for (const json& request : ext_->requests()) {
      if (request["method"] == "POST") posts.push_back({{"path", request["path"]}, {"body", request["body"]}});
    }
    return posts;
  }

  testing::FixtureHome home_;
  testing::StandInExtension ext_;
  // The editor route the fixture's owner runs the turn's commands through: the program's (to the
  // stand-in extension) until workspace() points it at the fixture home.
  std::function<workspace::RouteResult(const std::string&, std::uint64_t)> route_ = workspace::container_exec_r;
  // The census the opened tab's refresh runs, and how often it ran.
  std::atomic<int> census_runs_{0};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The turn is looked for every 20 ms, on the machine's clock.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(),
                       .census = {.run = [this](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
                         ++census_runs_;
                         co_return json{{"ok", true}, {"groups", json::array()}, {"by", "headless refresh"}};
                       }}, .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(),
                       .editor_route = {.run = [this](const std::string& command,
                                                      std::uint64_t secs) { return route_(command, secs); }}, .refresh = td::test::slot_census_refresh()},
                      {.claude_headless = ClaudeHeadlessOptions{.poll = 20ms}}};
};

TEST_F(ClaudeHeadless, AFinishedTurnOpensItsTab) {
  workspace(json{{"ok", true}, {"bound", true}, {"tab", "t1"}});
  const std::string prompt = "-v it's \"$HOME\" `id` $(id) \\ done\nsecond line\n\n";
  const json answer = answer_of(::td::test::run_on_tasks(ai_threads_backend_prompt_start(threads_, prompt, 60)));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string sid = answer["sid"];
  EXPECT_EQ(answer["job"], sid);
  EXPECT_EQ(answer["mode"], "backend");
  EXPECT_EQ(answer["state"], "running");
  EXPECT_EQ(answer["_hints"]["related"], (json{"/ai-threads/run-prompt/status", "/ai-threads/tabs", "/ai-threads"}));
  EXPECT_EQ(sid.size(), 36u);

  const json job = settled(sid);
  EXPECT_EQ(job["state"], "bound") << job.dump();
  EXPECT_EQ(job["exit"], 0);
  EXPECT_EQ(job["answer_preview"], "The answer.");
  EXPECT_EQ(job["bound"], true);
  EXPECT_EQ(job["open"]["tab"], "t1");
  EXPECT_EQ(job["prompt_chars"], prompt.size());
  EXPECT_TRUE(job.contains("finished_ms"));
  // The prompt reached the tool whole (the shell drops only its trailing new lines), as no option.
  EXPECT_EQ(td::test::slurp(home_.home() / "claude-args"),
            fmt::format("[-p]\n[--session-id]\n[{}]\n[--]\n[-v it's \"$HOME\" `id` $(id) \\ done\nsecond line]\n", sid));
  // The job reads bound before its opener has logged and refreshed the census.
  const std::string opened_line = fmt::format("[ai-threads] backend thread {} opened (bound=true)", sid);
  const auto refreshed = [] {
    const auto tree = ai_threads_cache_get(td::ai::process_thread_cache(), std::chrono::hours(1), base::system_clock());
    return tree && tree->value("by", "") == "headless refresh";
  };
  for (int i = 0; i < 200 && (log_text().find(opened_line) == std::string::npos || !refreshed()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(opened(), (std::vector<json>{json{{"path", "/claude/open-session"}, {"body", {{"sessionId", sid}}}}}));
  EXPECT_NE(log_text().find(opened_line), std::string::npos);
  EXPECT_TRUE(refreshed());
  EXPECT_EQ(census_runs_.load(), 1);
}

TEST_F(ClaudeHeadless, TheEndOfTheTurnDecidesTheFinalState) {
  struct Case {
    std::string prompt;
    std::optional<json> open;  // none: the extension has gone (the last case: it stays gone)
    std::string state;
  };
  const std::vector<Case> cases = {
      {"please fail", json{{"bound", true}}, "failed"},
      {"hi", json{{"ok", true}}, "open_unconfirmed"},
      {"hi", json{{"bound", "yes"}}, "open_unconfirmed"},
      {"hi", std::nullopt, "open_failed"},
  };
  for (const Case& c : cases) {
    workspace(c.open);
    const json answer = answer_of(::td::test::run_on_tasks(ai_threads_backend_prompt_start(threads_, c.prompt, 60)));
    const json job = settled(answer["sid"]);
    EXPECT_EQ(job["state"], c.state) << job.dump();
    EXPECT_TRUE(job.contains("finished_ms"));
    if (c.state == "failed") {
      EXPECT_EQ(job["exit"], 3);
      EXPECT_EQ(job["detail"], "boom on stderr\n\npartial");
    } else if (c.state == "open_failed") {
      EXPECT_EQ(job["bound"], false);
      EXPECT_TRUE(job.value("error", "").starts_with("/claude/open-session unreachable: ")) << job.dump();
    } else {
      EXPECT_EQ(job["bound"], false);
      EXPECT_EQ(job["open"], *c.open);
    }
  }
}

TEST_F(ClaudeHeadless, ALaunchThatDidNotStartStoresNoJob) {
  struct Case {
    std::optional<workspace::ExecResult> launched;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "container exec unavailable (editor not up?)"},
      {workspace::ExecResult(std::unexpected("exit 1: no space")), "backend launch failed: exit 1: no space"},
      {workspace::ExecResult("  bash: base64: not found\n"), "backend launch did not confirm: bash: base64: not found"},
  };
  for (const Case& c : cases) {
    route_ = [&c](const std::string&, std::uint64_t) { return routed(c.launched); };
    const json answer = answer_of(::td::test::run_on_tasks(ai_threads_backend_prompt_start(threads_, "hi", 60)));
    EXPECT_EQ(answer, (json{{"ok", false}, {"error", c.error}}));
    with_job_table(jobs_, [&](JobMap& jobs) { EXPECT_TRUE(jobs.empty()); });
  }
}

TEST_F(ClaudeHeadless, ATurnThatNeverWritesAStatusTimesOut) {
  // A scripted workspace whose done file never holds a number, on a clock each pause moves.
  struct Workspace {
    std::mutex mutex;
    std::vector<std::string> commands;
  };
  for (const std::uint64_t wait_secs : {6u, 0u}) {
    auto ws = std::make_shared<Workspace>();
    const workspace::EditorRoute route{.run = [ws](const std::string& command, std::uint64_t) {
      std::lock_guard lock(ws->mutex);
      ws->commands.push_back(command);
      if (command.starts_with("set -- ")) return RouteResult::output("started\n");
      return RouteResult::output(command.starts_with("cat") ? "abc\n" : "");
    }};
    ::td::test::TestClock clock;  // each wait moves it on by its length at once
    NewThreads threads({.clock = clock, .census = threads_.census(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .editor_route = route, .refresh = td::test::slot_census_refresh()});
    const json answer = answer_of(::td::test::run_on_tasks(ai_threads_backend_prompt_start(threads, "hi", wait_secs)));
    const std::string sid = answer["sid"];
    const json job = settled(sid);
    EXPECT_EQ(job["state"], "timeout");
    EXPECT_EQ(job["error"], fmt::format("backend turn did not finish within {}s", wait_secs));
    EXPECT_TRUE(job.contains("finished_ms"));
    base::wait_for_spawned_tasks(10s);
    std::lock_guard lock(ws->mutex);
    const std::size_t polls = wait_secs / 2;
    ASSERT_EQ(ws->commands.size(), polls + 2) << wait_secs;
    for (std::size_t i = 1; i <= polls; ++i) EXPECT_TRUE(ws->commands[i].starts_with("cat $HOME/.velk/ai-threads/backend/"));
    EXPECT_EQ(ws->commands.back(), fmt::format("pkill -f 'session-id {}' 2>/dev/null; true", sid));
  }
}

}  // namespace
}  // namespace td::ai
