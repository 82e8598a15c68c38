// The agents' lifecycle hooks on the rig: the program's installer merged into the rig's HOME, and
// the Claude stand-in running the installed hook commands, so that the real hook script posts real
// events to this build's control server and the thread's activity follows the turn.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "support/job_tables.h"
#include "ai/quiet_census.h"
#include "ai/census/thread_routes.h"
#include "ai/jobs/hook_event_routes.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/scripts/hook_installer.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "core/workspace/exec/editor_exec.h"
#include "support/fresh_stores.h"
#include "support/test_telemetry.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kHooksRigRegistered = (EditorRig::shared(), true);

class HooksRigTest : public ::testing::Test {
 protected:
  // The prompt jobs the tabs route lists and the hooks move.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's own probes on the real clock.
  ThreadRoutes thread_routes_{{.probe = workspace::wsl_exec_velk,
                               .clock = base::system_clock(),
                               .poll_clock = base::system_clock(),
                               .jobs = jobs_, .cache = process_thread_cache(), .census = td::test::slot_census_run()}};
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_prompt_jobs(hook_events_);
    install_thread_routes(thread_routes_);
    td::test::fresh_thread_cache();
    td::test::fresh_hook_sessions();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // Runs a workspace program as the rig's user would: bash with HOME at the rig's home.
  static base::ChildResult in_home(const std::string& program) {
    auto r = base::run({.argv = {"/bin/bash", "-c", program}, .env = {{"HOME", rig().home().string()}}},
                       std::chrono::milliseconds(60'000));
    EXPECT_TRUE(r.has_value());
    return r ? *r : base::ChildResult{};
  }
  static std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const auto at = trimmed.rfind('\n');
    return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
  }
  // Clicks `selector` in the Claude page titled `title`; true once one frame did.
  static bool click(const std::string& title, const std::string& selector, const std::string& text = {}) {
    const std::string script = "(function (t, s, x) {\n"
                               "  if (document.title !== t) return '';\n"
                               "  var box = document.querySelector('[data-rig-composer]');\n"
                               "  var button = document.querySelector(s);\n"
                               "  if (!button) return '';\n"
                               "  if (x && box) box.innerText = x;\n"
                               "  button.click();\n"
                               "  return 'clicked';\n"
                               "})(" + json(title).dump() + ", " + json(selector).dump() + ", " + json(text).dump() + ")";
    bool clicked = false;
    rig().wait_until(
        [&] {
          for (const auto& frame : rig().eval_all_frames(script)) clicked = clicked || frame.value == "clicked";
          return clicked;
        },
        30s);
    return clicked;
  }
  static std::string activity_of(const std::string& sid) {
    const auto all = ai_threads_activity();
    const auto it = all.find(sid);
    return it == all.end() ? std::string() : it->second.activity;
  }

  // The census a hook starts is refused, so the thread cache stays as the test left it.
  base::AsyncMutex delivery_lock_;
  HookEvents hook_events_{{.clock = base::system_clock(),
                           .jobs = jobs_,
                           .delivery_lock = delivery_lock_,
                           .telemetry = td::test::test_telemetry(),
                           .cache = td::ai::process_thread_cache(),
                           .refresh = testing::refused_census_refresh()}};
  ::td::test::DispatchHarness harness_{nullptr, rig().control_access()};
};

TEST_F(HooksRigTest, AStandInTurnMovesTheActivityThroughTheRealHookScript) {
  // The installer twice: the same count, the same settings.
  const auto command = hook_install_command();
  const auto first = in_home(command.installer);
  EXPECT_EQ(last_line(first.out), "6") << first.out << first.err;
  const std::string settings = td::test::slurp(rig().home() / ".claude/settings.json");
  const auto second = in_home(command.installer);
  EXPECT_EQ(last_line(second.out), "6");
  EXPECT_EQ(td::test::slurp(rig().home() / ".claude/settings.json"), settings);
  EXPECT_EQ(in_home(command.verify).out, "6\n");
  td::test::spit(rig().home() / ".velk/tessaren-control-url", harness_.url(""));

  const std::string title = "Hooked turn";
  rig().set_agent_state("claude", {{"title", title}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_TRUE(click(title, "[data-rig-send]", "run the tests"));

  // SessionStart, then UserPromptSubmit: the session is known and busy.
  std::string sid;
  rig().wait_until(
      [&] {
        const auto sessions = ai_threads_hook_sessions();
        if (sessions.empty()) return false;
        sid = sessions.front().sid;
        return activity_of(sid) == "busy";
      },
      30s);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(activity_of(sid), "busy");
  EXPECT_EQ(ai_threads_hook_sessions().front().ai, "claude");
  EXPECT_EQ(ai_threads_hook_sessions().front().first_hook, "SessionStart");

  // Stop ends the turn.
  rig().set_agent_state("claude", {{"title", title}, {"screen", "busy"}});
  ASSERT_TRUE(click(title, "[data-rig-stop]"));
  rig().wait_until([&] { return activity_of(sid) == "idle"; }, 30s);
  EXPECT_EQ(activity_of(sid), "idle");
  EXPECT_EQ(ai_threads_hook_sessions().front().last_hook, "Stop");
  EXPECT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 3u);
}

}  // namespace
}  // namespace td::ai
