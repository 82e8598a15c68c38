// Run-prompt's new Claude conversation against the editor rig: tab-first into a panel that shows
// the sign-in screen, the headless first turn through the workspace's `claude -p` and the tab
// opened on its session, and the legacy tab road when the editor reuses a titled conversation
// for the "new" tab.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inject/evidence.h"
#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_threads.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "webview/webview_test_support.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "ai/unknown_tab_probes.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// The initializer calls EditorRig::shared() during static initialization, before main() runs a
// test; the comma operator drops its result and stores true. Nothing reads the constant, hence
// maybe_unused.
[[maybe_unused]] const bool kClaudeThreadRigRegistered = (EditorRig::shared(), true);

// Each test feeds a run-prompt body through run() and judges the outcome from the answer, from the
// job record, or from the rig's logs. An answer in state "opening" comes back before the send has
// finished, so those tests go on to poll the record with job_in().
class ClaudeThreadRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    // A fatal failure here leaves SetUp at once, and gtest then skips the test body, so no test
    // runs on a rig that did not reset.
    ASSERT_TRUE(reset) << reset.error();
    // The deliveries below use the process-wide thread cache, so without this a test could meet
    // conversations cached by an earlier one.
    td::test::fresh_thread_cache();
    ai_threads_activate();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  json run(json body, const std::string& job) {
    // The job is opened under the same id that the run gets next, so the record exists before the
    // run starts moving it. Each run in this fixture uses its own id.
    ai_job_open(jobs_, delivery_.clock(), job, body);
    return test::run_on_rig(rig(), ai_threads_run_prompt_impl(delivery_, nullptr, body, job, {.intent = true}, road_));
  }
  // The job once its state is one of `states` (generous: the send task tries for 12 s).
  json job_in(const std::string& job, std::initializer_list<std::string_view> states) {
    // On a timeout this returns the last record read, whatever its state, so callers still have to
    // assert on the state.
    json record;
    rig().wait_until(
        [&] {
          // An unknown job reads as an empty object with state "", which matches no wanted state,
          // so polling goes on.
          record = ai_threads_backend_job(jobs_, job).value_or(json::object());
          const std::string state = record.value("state", "");
          for (std::string_view wanted : states) {
            if (state == wanted) return true;
          }
          return false;
        },
        90s, 250ms);
    return record;
  }

  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's owner with its own waits, on the machine's clock.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  // Members are initialized in declaration order: jobs_ has to come before both deliveries, and
  // machine_delivery_ before this owner, which is built from it.
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh(), .probes = testing::unknown_tab_probes()}};
  // The run's new Claude thread goes by the fixture's owner; the typing as the program's.
  NewThreadRoad road_ = [this](RunPromptRequest request, std::string type) {
    return claude_thread_road(threads_, std::move(request), std::move(type));
  };
  // run() hands this one to the run, while the road types through machine_delivery_. Both are
  // built from jobs_, which is also what job_in() reads.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
};

// The start itself succeeds: ok is true and the state is "opening" because the tab is only being
// opened. The refusal shows up later, in the job record.
TEST_F(ClaudeThreadRigTest, TabFirstOnASignInScreenSendsNothing) {
  // Set before the run, so the panel that the run opens comes up on this screen.
  rig().set_agent_state("claude", {{"screen", "signin-buttons"}});
  const json answer = run({{"prompt", "Hello from a signed-out workspace"}, {"new", true}, {"type", "claude"}}, "rig-tf");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["mode"], "tab") << answer.dump();
  EXPECT_EQ(answer["state"], "opening");
  // "submitted" is the wrong outcome here, but listing it ends the wait at once and lets the next
  // check fail, instead of polling for the full 90 s.
  const json job = job_in("rig-tf", {"submit_failed", "submitted"});
  EXPECT_EQ(job["state"], "submit_failed") << job.dump();
  EXPECT_EQ(job["not_signed_in"], true) << job.dump();
  // The screen "signin-buttons" is reported by its state word, "subscription-button".
  EXPECT_NE(job.value("error", "").find("Claude Code is not signed in in this workspace (its panel shows the sign-in "
                                        "screen: subscription-button)"),
            std::string::npos)
      << job.dump();
}

TEST_F(ClaudeThreadRigTest, TabFirstSendsThePromptInItsNewPanel) {
  rig().set_agent_state("claude", {{"echo", true}});
  // The quotes and the single backslash (escaped in the literal) must survive being typed into the
  // page; the log check below compares the whole text.
  const std::string prompt = "Tab-first: say 'hi' \\ and stop";
  const auto started = std::chrono::steady_clock::now();
  const json answer = run({{"prompt", prompt}, {"new", true}, {"type", "claude"}}, "rig-tf-ok");
  EXPECT_EQ(answer["state"], "opening") << answer.dump();
  // The job can move past "submitted" between two polls 250 ms apart, so the later states end the
  // wait too.
  const json job = job_in("rig-tf-ok", {"submitted", "submit_failed", "working", "done", "submitted_unidentified"});
  EXPECT_NE(job.value("state", ""), "submit_failed") << job.dump();
  EXPECT_TRUE(job.contains("submit_ms")) << job.dump();
  // Printed for information and not asserted; the figure includes up to one poll interval of
  // delay.
  std::printf("[claude-thread-rig] tab-first to submitted: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  // Sent once, from the panel the start opened.
  EXPECT_TRUE(rig().wait_until(
      [&] {
        for (const json& line : rig().state_log("claude-sent.jsonl")) {
          if (line.value("type", "") == "send" && line.value("text", "") == prompt) return true;
        }
        return false;
      },
      20s, 250ms));
}

// With "wait" the answer carries the finished turn, so the state is "bound" here and not
// "opening".
TEST_F(ClaudeThreadRigTest, AHeadlessFirstTurnOpensItsTabOnceTheAnswerLands) {
  auto offered = rig().extension_http("POST", "/__rig/open-session", json{{"mode", "bound"}}.dump());
  ASSERT_TRUE(offered) << offered.error();
  // The leading -n would read as an option, and a shell would expand $HOME and the backticks, so
  // any slip in quoting changes the text the tool logs.
  const std::string prompt = "-n a headless \"first\" turn with $HOME and `backticks`";
  const json answer = run({{"prompt", prompt},
                           {"new", true},
                           {"type", "claude"},
                           {"backend", true},
                           {"wait", true},
                           {"timeoutSec", 60},
                           {"name", "Headless"}},
                          "rig-backend");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "bound") << answer.dump();
  EXPECT_EQ(answer["answer_preview"], "Done.") << answer.dump();
  const std::string sid = answer.value("sid", "");
  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens. The check is fatal because
  // the sid is part of every expectation below.
  ASSERT_EQ(sid.size(), 36u) << answer.dump();
  // The run's own record ends as a pointer: its "forward" names the session, and the label is
  // keyed by that session, not by the job id.
  const json run_job = ai_threads_backend_job(jobs_, "rig-backend").value_or(json::object());
  EXPECT_EQ(run_job["state"], "forwarded");
  EXPECT_EQ(run_job["forward"], sid);
  EXPECT_EQ(run_job["label_applied"]["key"], "claude:" + sid);
  // The tool got the prompt whole, after the options.
  bool seen = false;
  for (const json& call : rig().state_log("cli/calls.jsonl")) {
    // JSON arrays compare in order, so "--" must stand right before the prompt; that is what keeps
    // "-n ..." from being parsed as an option.
    if (call.value("tool", "") == "claude" &&
        call.value("args", json()) == json({"-p", "--session-id", sid, "--", prompt})) {
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// The first half creates a conversation and learns its sid; the second makes new panels show that
// same sid and expects the run to notice that its prompt landed there.
TEST_F(ClaudeThreadRigTest, ANewTabOnAReusedTitledConversationFailsTheJob) {
  // A titled conversation exists: its first prompt went in by tab id.
  rig().set_agent_state("claude", {{"echo", true}, {"title", "Old work"}, {"ai_title", "Old work"}});
  auto opened = rig().open_agent("claude", 0);
  ASSERT_TRUE(opened) << opened.error();
  std::string tid;
  rig().wait_until(
      [&] {
        const json census = test::run_on_rig(rig(), td::test::slot_census({.intent = true}));
        for (const json& group : census.value("groups", json::array())) {
          for (const json& row : group.value("threads", json::array())) {
            // A missing or null tid fails is_string(), so the poll continues until the census
            // gives the tab an id.
            if (row.value("type", "") == "claude" && row.value("tid", json()).is_string()) tid = row["tid"];
          }
        }
        return !tid.empty();
      },
      60s, 500ms);
  ASSERT_FALSE(tid.empty());
  const json first = run({{"prompt", "The old conversation's first prompt"}, {"tid", tid}}, "rig-first");
  const std::vector<std::string> sids = delivered_to_sids(first.value("delivered_to", json()));
  // Exactly one sid is needed: it becomes the session that reopened panels show, and the one the
  // last run must report.
  ASSERT_EQ(sids.size(), 1u) << first.dump();

  // Its tab is closed (so no census can offer it for adoption), and every panel opened from now on
  // shows that conversation, as when the editor reuses a tab.
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.closeAllEditors"));
  ASSERT_TRUE(rig().wait_until(
      [] {
        // A failed tab read counts as not closed yet, so only a successful listing without
        // "Claude" ends the wait.
        const auto tabs = rig().tabs();
        return tabs && tabs->dump().find("Claude") == std::string::npos;
      },
      30s, 250ms));
  // Drops what the first half cached, so the second run does not start out knowing the old
  // conversation.
  td::test::fresh_thread_cache();
  rig().set_agent_state("claude",
                        {{"echo", true}, {"title", "Old work"}, {"ai_title", "Old work"}, {"session", sids[0]}});
  // With "fast" false the answer already holds the final verdict, so the checks below need no
  // job_in() poll.
  const json answer =
      run({{"prompt", "A prompt meant for a new conversation"}, {"new", true}, {"type", "claude"}, {"fast", false}},
          "rig-legacy");
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer.value("error", json()),
            "delivered into an EXISTING conversation instead of a new one (VS Code reused the tab); see delivered_to")
      << answer.dump();
  // Although the run failed, the prompt did go out, and delivered_to tells the caller which
  // conversation received it.
  EXPECT_EQ(delivered_to_sids(answer.value("delivered_to", json())), sids) << answer.dump();
  EXPECT_EQ(ai_threads_backend_job(jobs_, "rig-legacy").value_or(json::object()).value("state", ""), "failed");
}

}  // namespace
}  // namespace td::ai
