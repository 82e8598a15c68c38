// POST /ai-threads/run-prompt against the editor rig: a prompt typed into an open Claude thread by
// its tab id and by its session id, proved by the transcript the stand-in writes.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/activation.h"
#include "ai/census/census.h"
#include "ai/jobs/run_prompt_routes.h"
#include "ai/jobs/sid_delivery.h"
#include "ai/thread_cache.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kRigRegistered = (EditorRig::shared(), true);

class RunPromptRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    reset_thread_cache_for_tests();
    ai_threads_activate();
    install_run_prompt_routes();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The tab id of the first census row with that member's value, once a census shows one.
  static std::string tab_of(const char* member, const std::string& value) {
    std::string tid;
    rig().wait_until(
        [&] {
          const json census = test::run_on_rig(rig(), ai_threads_census({.intent = true}));
          for (const json& group : census.value("groups", json::array())) {
            for (const json& row : group.value("threads", json::array())) {
              if (row.value(member, "") == value && row.value("tid", json()).is_string()) {
                tid = row["tid"].get<std::string>();
                return true;
              }
            }
          }
          return false;
        },
        60s, 500ms);
    return tid;
  }

  json post(const json& body) {
    const ::td::test::Reply reply = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/run-prompt", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  base::ScopedInstall<RunPromptRouteSeams> seams_{run_prompt_route_seams(),
                                                  [](RunPromptRouteSeams& s) { s.wake_editor = [](std::uint64_t) {}; }};
  test::DispatchHarness harness_;
};

TEST_F(RunPromptRigTest, ByTabIdThenBySessionIdIntoAnOpenClaudeThread) {
  rig().set_agent_state("claude", {{"echo", true}, {"title", "Fix parser"}, {"ai_title", "Fix parser"}});
  auto opened = rig().open_agent("claude", 0);
  ASSERT_TRUE(opened) << opened.error();
  const std::string tid = tab_of("type", "claude");
  ASSERT_FALSE(tid.empty()) << "no Claude row in the census";

  json answer = post({{"prompt", "First prompt by tab id, \"quoted\" and C:\\path"}, {"tid", tid}, {"job", "by-tid"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "delivered") << answer.dump();
  ASSERT_TRUE(answer["delivered_to"].is_array()) << answer.dump();
  ASSERT_EQ(answer["delivered_to"].size(), 1u) << answer.dump();
  // The conversation the first prompt started: its transcript's name is its session id.
  const std::vector<std::string> sids = delivered_to_sids(answer["delivered_to"]);
  ASSERT_EQ(sids.size(), 1u);
  const std::string sid = sids[0];
  ASSERT_EQ(tab_of("sid", sid), tid) << "the census does not show the session on its tab";

  answer = post({{"prompt", "Second prompt by session id"}, {"sid", sid}, {"job", "by-sid"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "delivered") << answer.dump();
  EXPECT_EQ(answer["confirmed"], true) << answer.dump();
  EXPECT_EQ(answer["tid"], tid);
  EXPECT_EQ(answer["delivered_to_sids"], json({sid}));

  const json status = test::send_on_rig(rig(), harness_, "GET", "/ai-threads/run-prompt/status?job=by-sid", std::nullopt).json();
  EXPECT_EQ(status["terminal"], true);
  EXPECT_EQ(status["succeeded"], true);
  EXPECT_EQ(status["human"], "delivered to Claude Code");
}

}  // namespace
}  // namespace td::ai
