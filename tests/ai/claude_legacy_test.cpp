// The legacy tab road of a new Claude conversation on a stand-in editor (its census and open, its
// chat boxes, the transcripts the workspace's exec reads in a fixture home, the run's clock): the
// empty tab adopted from the census (and which rows never are), the open and its failures, the
// typing and its time-outs, and the prompt that landed in a reused titled conversation.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ai/inject/inject_dom.h"
#include "ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "ai/threads/claude_thread.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "transcript_home.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json row(std::string tid, json extra = json::object()) {
  json r{{"type", "claude"}, {"tid", std::move(tid)}};
  r.update(extra);
  return r;
}

TEST(ClaudeLegacyAdoption, OnlyAnEmptyClaudeTabIsAdopted) {
  const json census{{"groups",
                     {{{"threads", {row("g0t0", {{"has_draft", true}}), row("g0t1", {{"tui", true}}),
                                    row("g0t2", {{"sid", "s-1"}}), row("g0t3", {{"type", "codex"}})}}},
                      {{"threads", {json{{"type", "claude"}}, row("g1t1", {{"sid", ""}}), row("g1t2")}}}}}};
  EXPECT_EQ(claude_adoptable_tab(census), "g1t1");
  EXPECT_EQ(claude_adoptable_tab({{"groups", {{{"threads", {row("g0t0", {{"tui", true}})}}}}}}), std::nullopt);
  EXPECT_EQ(claude_adoptable_tab(json::object()), std::nullopt);
  EXPECT_EQ(claude_adoptable_tab({{"ok", false}, {"error", "census timed out"}}), std::nullopt);
}

class ClaudeLegacy : public td::test::AppDataTest {
 protected:
  struct Editor {
    std::mutex mutex;
    std::vector<std::string> calls;
    json census = json::object();
    json open = json{{"ok", true}, {"new_tid", "g1t0"}};
    std::chrono::milliseconds open_takes{0};
    std::map<std::string, json> typed;  // tid -> inject answer (default ok)
    std::chrono::milliseconds typing_takes{0};
    std::string lands_in = "new";  // the conversation whose transcript a sent prompt reaches
    void add(std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
  };

  ClaudeLegacy() {
    reset_job_table_for_tests();
    transcripts_.start("new");
    transcripts_.start("old", "Refactor the parser");
    transcripts_.on_scan([ed = ed_](const std::string& scan) { ed->add(scan); });
    legacy_steps_.emplace(claude_legacy_steps(), [ed = ed_](ClaudeLegacySteps& s) {
      s.census = [ed](CensusContext) -> boost::asio::awaitable<json> {
        std::lock_guard lock(ed->mutex);
        co_return ed->census;
      };
      s.open = [ed]() -> boost::asio::awaitable<json> {
        ed->add("open");
        if (ed->open_takes > 0ms) co_await base::sleep_for(ed->open_takes);
        std::lock_guard lock(ed->mutex);
        co_return ed->open;
      };
      s.settle = [ed](std::string job, std::string tid, json delivered_to, bool) -> boost::asio::awaitable<void> {
        ed->add(fmt::format("settle {} {} {}", job, tid, delivered_to.dump()));
        co_return;
      };
      s.inject_limit = 200ms;
      s.open_limit = 200ms;
    });
  }
  ~ClaudeLegacy() override {
    base::wait_for_spawned_tasks(5s);
    reset_job_table_for_tests();
  }

  json run(bool submit = true) {
    json body{{"prompt", "hi"}, {"new", true}, {"type", "claude"}, {"submit", submit}};
    ai_job_open("job-1", body);
    return ::td::test::run_on_tasks(ai_threads_new_claude_legacy(read_run_prompt_request(body, "job-1")));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(ed_->mutex);
    return ed_->calls;
  }
  static std::string state() { return ai_threads_backend_job("job-1").value_or(json::object()).value("state", ""); }

  // The delivered_to entry of the conversation the prompt reached.
  json landed(const std::string& title = "") const {
    return json::array({{{"jsonl", transcripts_.transcript(ed_->lands_in).string()},
                         {"title", title.empty() ? json(nullptr) : json(title)}}});
  }

  std::shared_ptr<Editor> ed_ = std::make_shared<Editor>();
  testing::TranscriptHome transcripts_;
  // The chat box of each tab: a sent prompt that it took reaches the conversation's transcript.
  base::ScopedInstall<DomInject> chat_box_{
      dom_inject(),
      DomInject{.inject = [ed = ed_, home = &transcripts_](
                              std::string tid, std::string prompt, bool submit, std::optional<ComposerLocation>,
                              webview::GateContext) -> boost::asio::awaitable<std::optional<json>> {
        ed->add(fmt::format("inject {} {} {}", tid, prompt, submit));
        if (ed->typing_takes > 0ms) {
          // Past the road's limit: the test (and its transcripts) may be gone by now.
          co_await base::sleep_for(ed->typing_takes);
          co_return json{{"ok", false}};
        }
        std::lock_guard lock(ed->mutex);
        const auto it = ed->typed.find(tid);
        json answer = it == ed->typed.end() ? json{{"ok", true}, {"tid", tid}} : it->second;
        if (submit && answer.value("ok", false)) home->gain(ed->lands_in, prompt);
        co_return answer;
      }}};
  // The run's clock.
  base::ScopedInstall<RunPromptTiming> clock_{
      run_prompt_timing(), RunPromptTiming{.wait = [ed = ed_](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
        ed->add(fmt::format("wait {}", pause.count()));
        co_return;
      }}};
  std::optional<base::ScopedInstall<ClaudeLegacySteps>> legacy_steps_;
};

TEST_F(ClaudeLegacy, AnEmptyTabIsAdoptedBeforeAnythingOpens) {
  ed_->census = {{"groups", {{{"threads", {row("g0t4")}}}}}};
  json answer = run(false);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["tid"], "g0t4");
  EXPECT_EQ(answer["adopted_empty_tab"], true);
  EXPECT_TRUE(answer["delivered_to"].is_null());
  EXPECT_EQ(state(), "delivered");
  // Not sent: no snapshot, and no transcript is searched for the prompt.
  EXPECT_EQ(calls(), (std::vector<std::string>{"inject g0t4 hi false", "settle job-1 g0t4 null"}));
  EXPECT_NE(log_text().find("[ai-threads] run-prompt new: adopting empty claude tab g0t4 instead of driving a new open"),
            std::string::npos);

  // Sent: the snapshot comes before the typing.
  reset_job_table_for_tests();
  ed_->calls.clear();
  answer = run(true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"snapshot #1", "inject g0t4 hi true", "gained #1",
                                               "settle job-1 g0t4 " + landed().dump()}));
  EXPECT_EQ(answer["delivered_to"], landed());
}

TEST_F(ClaudeLegacy, AnAdoptedTabThatRefusesFallsThroughToANewTab) {
  ed_->census = {{"groups", {{{"threads", {row("g0t4")}}}}}};
  ed_->typed["g0t4"] = {{"ok", false}, {"error", "no composer"}};
  const json answer = run();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["tid"], "g1t0");
  EXPECT_EQ(answer["new_thread"], ed_->open);
  EXPECT_TRUE(answer.contains("error"));
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_FALSE(answer.contains("adopted_empty_tab"));
  EXPECT_EQ(state(), "delivered");
  EXPECT_EQ(calls(), (std::vector<std::string>{"snapshot #1", "inject g0t4 hi true", "open", "wait 2000",
                                               "snapshot #2", "inject g1t0 hi true", "gained #2",
                                               "settle job-1 g1t0 " + landed().dump()}));
  EXPECT_NE(log_text().find("[ai-threads] run-prompt new: adopted tab g0t4 refused delivery, falling through to a real "
                            "open"),
            std::string::npos);
}

TEST_F(ClaudeLegacy, AnOpenThatDoesNotConfirmTypesNothing) {
  struct Case {
    json open;
    std::chrono::milliseconds takes;
    std::string state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"ok", true}, {"new_tid", "g1t0"}}, 5000ms, "open_unconfirmed",
       "the open did not confirm within 60s; the tab may still appear late (your staged name/tags will attach to it). "
       "Nothing was typed"},
      {{{"ok", true}}, 0ms, "open_failed",
       "new thread did not produce a tid (command may have reused the foreground tab)"},
  };
  for (const Case& c : cases) {
    reset_job_table_for_tests();
    ed_->calls.clear();
    ed_->open = c.open;
    ed_->open_takes = c.takes;
    const json answer = run();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(calls(), std::vector<std::string>{"open"});
    if (c.state == "open_failed") EXPECT_EQ(answer["new_thread"], c.open);
    if (c.state == "open_unconfirmed") EXPECT_EQ(answer["related"], (json{"/ai-threads", "/ai-threads/run-prompt"}));
  }
}

TEST_F(ClaudeLegacy, APromptInAReusedTitledConversationFailsTheJob) {
  ed_->lands_in = "old";
  const json answer = run();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "delivered into an EXISTING conversation instead of a new one (VS Code reused the tab); see delivered_to");
  EXPECT_EQ(answer["delivered_to"], landed("Refactor the parser"));
  EXPECT_EQ(state(), "failed");
  const auto made = calls();
  EXPECT_EQ(std::ranges::count_if(made, [](const std::string& call) { return call.starts_with("settle"); }), 0);
  // The snapshot was taken before the prompt was typed, so the reused transcript shows it as gained.
  EXPECT_EQ(made, (std::vector<std::string>{"open", "wait 2000", "snapshot #1", "inject g1t0 hi true", "gained #1"}));
}

TEST_F(ClaudeLegacy, TypingThatTimesOutFailsWithoutAnError) {
  ed_->typing_takes = 5000ms;
  const json answer = run();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["inject"], (json{{"ok", false}, {"error", "typing into the new thread timed out after 40s"}}));
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(state(), "failed");
}

}  // namespace
}  // namespace td::ai
