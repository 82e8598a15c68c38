// Antigravity on the editor rig: a new conversation through velk-vscode (/ai/panel, /ai/new) in
// the side bar while no agent panel is open and in an editor tab while one is, then prompts
// through POST /ai-threads/inject into the agent's own `<n>.localhost` chat frame with the frame
// bus's compose bridge; a frame that answers only after 9 s shows the prompt once.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/jobs/inject_routes.h"
#include "support/job_tables.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/wait_for_hooks.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/new_thread.h"
#include "base/clock.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/long_promises.h"
#include "rig/rig_calls.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// The compose script's promise lasts for the typing and sending, and up to 8 s for a silent frame,
// which the test shell's short bus clocks would cut off (and forget the workbench meanwhile): the
// shell starts here, before the rig attaches its view, with the program's own limits.
[[maybe_unused]] const bool kAntigravityRigRegistered = test::use_long_page_promises(std::chrono::milliseconds(120'000));

class AntigravityRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_inject_routes(route_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The route as the program makes it, on the machine's clock.
  Delivery typing_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  // The Antigravity delivery of the fixture's owner, as the program's.
  InjectRoute route_{{.delivery = typing_, .antigravity = [this](std::string prompt, bool submit) {
                        return ai_threads_antigravity_deliver(threads_, std::move(prompt), submit);
                      }}};

  json open_new() { return test::run_on_rig(rig(), open_antigravity(threads_)); }

  json inject(const std::string& prompt) {
    const json body = {{"prompt", prompt}, {"type", "antigravity"}};
    const ::td::test::Reply reply = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/inject", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // Whether the agent's chat frame of that surface is live in the web view.
  static bool chat_frame_up(const std::string& surface) {
    return rig().wait_until(
        [&] {
          for (const auto& frame : rig().eval_all_frames("document.readyState")) {
            if (frame.url.find(".localhost:") != std::string::npos &&
                frame.url.find("surface=" + surface) != std::string::npos && frame.value == "complete") {
              return true;
            }
          }
          return false;
        },
        60s, 250ms);
  }

  static long sends(const std::string& text, const std::string& surface) {
    const auto lines = rig().state_log("antigravity-sent.jsonl");
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("view", "") == "frame" && line.value("text", "") == text && line.value("surface", "") == surface;
    });
  }

  // The bodies velk-vscode got on a path.
  static std::vector<json> asked(const std::string& path) {
    std::vector<json> bodies;
    for (const json& line : rig().state_log("velk-vscode-requests.jsonl")) {
      if (line.value("path", "") == path) bodies.push_back(line.value("body", json()));
    }
    return bodies;
  }

  // The program's owner with its own waits, on the machine's clock, delivering as the program does.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};
  test::DispatchHarness harness_;
};

TEST_F(AntigravityRigTest, WithNoPanelOpenTheConversationOpensInTheSideBarAndTakesPrompts) {
  const json opened = open_new();
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["surface"], "sidebar");
  EXPECT_EQ(opened["result"]["opened"], "sidebar") << opened.dump();
  EXPECT_EQ(asked("/ai/panel"), json::array({{{"type", "antigravity"}}}));
  EXPECT_EQ(asked("/ai/new"), json::array({{{"type", "antigravity"}, {"surface", "sidebar"}}}));
  ASSERT_TRUE(chat_frame_up("sidebar"));

  const std::string prompt = "Side \"bar\" \\ prompt";
  const json answer = inject(prompt);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["surface"], "sidebar");
  EXPECT_EQ(answer["inject"]["submitted"], true) << answer.dump();
  EXPECT_TRUE(rig().wait_until([&] { return sends(prompt, "sidebar") >= 1; }, 10s));
  EXPECT_EQ(sends(prompt, "sidebar"), 1);
}

TEST_F(AntigravityRigTest, WithAPanelLiveTheConversationOpensInATabThatTakesThePromptFirst) {
  TD_ASSERT_RIG_STEP(rig().open_agent("antigravity", 0));
  const json opened = open_new();
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["surface"], "tab");
  EXPECT_EQ(asked("/ai/new"), json::array({{{"type", "antigravity"}, {"surface", "tab"}}}));
  ASSERT_TRUE(chat_frame_up("tab"));

  const std::string prompt = "Into the tab";
  const json answer = inject(prompt);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["surface"], "tab") << answer.dump();
  EXPECT_TRUE(rig().wait_until([&] { return sends(prompt, "tab") >= 1; }, 10s));
  EXPECT_EQ(sends(prompt, "tab"), 1);
  EXPECT_EQ(sends(prompt, "sidebar"), 0);
}

TEST_F(AntigravityRigTest, AFrameAnsweringAfterNineSecondsShowsThePromptOnce) {
  rig().set_agent_state("antigravity", {{"compose_delay_ms", 9000}});
  TD_ASSERT_RIG_STEP(rig().open_agent("antigravity", 0));
  const json opened = open_new();
  ASSERT_EQ(opened["surface"], "tab") << opened.dump();
  ASSERT_TRUE(chat_frame_up("tab"));

  const std::string prompt = "Only once, however slow";
  const json answer = inject(prompt);
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["inject"]["error"],
            "the Antigravity frame did not answer within 8 s; the prompt may already be typed, so it was not sent "
            "again");
  EXPECT_EQ(answer["inject"]["tried"], json::array({"tab:timeout"}));
  EXPECT_TRUE(rig().wait_until([&] { return sends(prompt, "tab") >= 1; }, 20s));
  // Past the bridge's own send check: still once, and nowhere else.
  (void)rig().wait_until([] { return false; }, 3s);
  EXPECT_EQ(sends(prompt, "tab"), 1);
  EXPECT_EQ(sends(prompt, "sidebar"), 0);
}

TEST_F(AntigravityRigTest, ARunPromptsNewConversationIsTypedInTheSideBarThenShownAsATab) {
  // The rig's Antigravity has no lifecycle hooks: the parked job is finished after the quiet time.
  Delivery quiet{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, {.hooks = HookWaitOptions{.quiet = 500ms, .still = 1ms}}};
  NewThreads threads{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = quiet, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};
  const std::string prompt = "A new conversation from run-prompt";
  ai_job_open(jobs_, quiet.clock(), "rig-new-antigravity", {{"new", true}, {"type", "antigravity"}});
  const json answer =
      test::run_on_rig(rig(), ai_threads_new_antigravity_thread(threads, "rig-new-antigravity", prompt, true, true));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "submitted") << answer.dump();
  EXPECT_EQ(answer["surface"], "tab") << answer.dump();
  EXPECT_EQ(answer["move"]["tab_seen"], true) << answer.dump();
  EXPECT_EQ(asked("/ai/new"), json::array({{{"type", "antigravity"}, {"surface", "sidebar"}},
                                           {{"type", "antigravity"}, {"surface", "tab"}, {"start", false}}}));
  EXPECT_TRUE(rig().wait_until([&] { return sends(prompt, "sidebar") >= 1; }, 10s));
  EXPECT_EQ(sends(prompt, "sidebar"), 1);
  EXPECT_TRUE(rig().wait_until(
      [this] {
        const json job = ai_threads_backend_job(jobs_, "rig-new-antigravity").value_or(json::object());
        return job.value("state", "") == "delivered";
      },
      10s));
}

}  // namespace
}  // namespace td::ai
