// New tabs the other ways on the editor rig: Codex's first-run walk pressed through in a real Codex
// panel, a Claude tab proved from the census and placed in the group the user works in, and a Kimi
// tab asked for by chord and palette where this platform offers neither, with the staged name
// dropped and nothing opened.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "core/ai/staged_labels.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_claude_tab.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_thread_fallback.h"
#include "ai/threads/new_threads.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kNewTabFallbackRigRegistered = (EditorRig::shared(), true);

class NewTabFallbackRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    ai_threads_activate();  // the census answers once AI threads are in use
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's owner with its own waits, on the machine's clock; each test's has seen no Codex
  // walk through.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};

  template <class T>
  static T on_rig(boost::asio::awaitable<T> task, std::chrono::seconds limit = 120s) {
    return test::run_on_rig(rig(), std::move(task), limit);
  }
};

TEST_F(NewTabFallbackRigTest, CodexOnboardingIsPassedForTheUser) {
  rig().set_agent_state("codex", {{"screen", "onboarding"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  ASSERT_TRUE(rig().wait_until(
      [] {
        for (const auto& frame : rig().eval_all_frames("document.querySelector('[data-rig-onboarding]')?'yes':''")) {
          if (frame.ok && frame.value == "yes") return true;
        }
        return false;
      },
      30s));
  EXPECT_EQ(on_rig(codex_first_run_pass(threads_, 40)), 3u);
  // The panel records each press after the pass saw it land: the last may still be on its way.
  std::vector<std::string> forward;
  (void)rig().wait_until(
      [&] {
        forward.clear();
        for (const auto& line : rig().state_log("codex-sent.jsonl")) {
          if (line.value("type", "") == "click") forward.push_back(line.value("what", ""));
        }
        return forward.size() >= 3;
      },
      10s);
  EXPECT_EQ(forward, std::vector<std::string>(3, "onboarding-forward"));
  // The panel shows its composer now, and a later pass has nothing to do.
  EXPECT_TRUE(rig().wait_until(
      [] {
        for (const auto& frame : rig().eval_all_frames("document.querySelector('[data-rig-composer]')?'yes':''")) {
          if (frame.ok && frame.value == "yes") return true;
        }
        return false;
      },
      15s));
  EXPECT_EQ(on_rig(codex_first_run_pass(threads_, 40), 10s), 0u);
  EXPECT_NE(test::log_text().find("[codex] first-run page: pressed \"Continue\" for the user"), std::string::npos);
}

TEST_F(NewTabFallbackRigTest, AClaudeTabIsProvedByTheCensusAndFocused) {
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  const json answer = on_rig(ai_threads_new_claude_impl(threads_));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["new_tid"].is_string()) << answer.dump();
  EXPECT_EQ(answer["focused"], true) << answer.dump();
  EXPECT_EQ(answer["created"], 1);
  EXPECT_EQ(answer["result"]["new_conversation"], true);
}

TEST_F(NewTabFallbackRigTest, WithoutChordAndPaletteAKimiFallbackOpensNothingAndDropsTheName) {
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  const auto before = rig().tabs();
  ASSERT_TRUE(before);
  staged_label_stage({.key = "rig-key", .ai = "kimi", .name = "n", .tags = {}, .res = std::nullopt, .created_ms = 0});
  const json answer = on_rig(open_by_fallback(threads_, {.kind = "kimi", .from_default = false, .staged_key = "rig-key", .name = "n", .tags = {}, .fast = false}));
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["layout"], nullptr);
  EXPECT_EQ(answer["staged"]["dropped"], true);
  EXPECT_EQ(answer["result"]["via"], "palette");
  EXPECT_EQ(answer["result"]["keybinding_error"], "could not reach the workbench to send the keybinding");
  EXPECT_EQ(answer["result"]["command_invoked"], false);
  EXPECT_EQ(rig().tabs()->size(), before->size());
  for (const auto& label : staged_labels()) EXPECT_NE(label.key, "rig-key");
  EXPECT_NE(test::log_text().find("[ai-threads] new kimi: staged name/tags dropped (the open failed)"), std::string::npos);
}

}  // namespace
}  // namespace td::ai
