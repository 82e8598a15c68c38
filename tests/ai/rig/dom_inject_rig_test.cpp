// Typing a prompt through a thread's own chat web view into each agent the rig offers (Claude,
// Codex, Kimi panels): delivery by tab id with the delivery check, an approval card in place of
// the chat box, a first send the panel swallows (send pressed again) and a panel that fails after
// the send, which is answered as a failure and never typed a second time by the content-targeted
// road. Every case counts the copies the panel sent.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "ai/census/census.h"
#include "ai/inject/typist.h"
#include "ai/inject/evidence.h"
#include "core/ai/thread_cache.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kDomInjectRigRegistered = (EditorRig::shared(), true);

class DomInjectRigTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    ai_threads_activate();
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The typing as the program makes it, on the machine's clock.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task), 120s);
  }

  // Opens the agent's panel with that state and waits until the census shows its chat box; the
  // row's tab id and location.
  std::optional<std::pair<std::string, ComposerLocation>> open(const std::string& kind, const json& state) {
    rig().set_agent_state(kind, state);
    auto opened = rig().open_agent(kind, 0);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return std::nullopt;
    std::optional<std::pair<std::string, ComposerLocation>> found;
    rig().wait_until(
        [&] {
          const json census = run(td::test::slot_census({.intent = true}));
          if (!census.contains("groups")) return false;
          for (const json& group : census["groups"]) {
            for (const json& row : group.value("threads", json::array())) {
              if (row.value("type", "") != kind || !row.value("tid", json()).is_string()) continue;
              if (auto at = census_location(census, row["tid"]); at && !at->webview_id.empty() && !at->composer.empty()) {
                found.emplace(row["tid"].get<std::string>(), *at);
                return true;
              }
            }
          }
          return false;
        },
        60s, 500ms);
    EXPECT_TRUE(found) << kind << ": no chat box in the census";
    return found;
  }

  // How many times the panel sent this prompt.
  static std::size_t sends_of(const std::string& kind, const std::string& prompt) {
    const auto lines = rig().state_log(kind + "-sent.jsonl");
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("type", "") == "send" && line.value("text", "") == prompt;
    });
  }

  // The user lines of the Claude transcripts that hold the prompt.
  static std::size_t transcript_copies(const std::string& prompt) {
    std::size_t copies = 0;
    const auto projects = rig().home() / ".claude" / "projects";
    if (!std::filesystem::exists(projects)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(projects)) {
      if (entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const json value = json::parse(line, nullptr, false);
        if (value.is_object() && value.value("type", "") == "user" && line.find(json(prompt).dump().substr(1, 20)) != std::string::npos) {
          ++copies;
        }
      }
    }
    return copies;
  }
};

TEST_P(DomInjectRigTest, DeliveredByTabId) {
  const std::string kind = GetParam();
  const auto thread = open(kind, {{"echo", true}});
  ASSERT_TRUE(thread);
  const std::string prompt = "Please rename the parser \"helper\" to C:\\tmp\\x and run the tests";
  // The arrival proof's snapshot of the transcripts, taken in the rig's HOME just before typing.
  const PromptSnapshot snapshot = run(ai_threads_prompt_snapshot(delivery_.prompt_scans(), base::system_clock(), delivery_.scripts()));
  EXPECT_FALSE(snapshot.is_empty());
  const auto answer = run(ai_threads_inject_by_dom(delivery_, thread->first, prompt, true, std::nullopt));
  ASSERT_TRUE(answer) << kind;
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ((*answer)["submitted"], true) << answer->dump();
  EXPECT_EQ((*answer)["delivered_in_conversation"], true) << answer->dump();
  EXPECT_EQ((*answer)["type"], kind);
  EXPECT_EQ((*answer)["targeting"], "webview-identity");
  EXPECT_FALSE(answer->contains("resent")) << answer->dump();
  EXPECT_TRUE(rig().wait_until([&] { return sends_of(kind, prompt) >= 1; }, 5s));
  EXPECT_EQ(sends_of(kind, prompt), 1u);
  if (kind == "claude") {
    EXPECT_TRUE(rig().wait_until([&] { return transcript_copies(prompt) >= 1; }, 5s));
    EXPECT_EQ(transcript_copies(prompt), 1u);
    // The one transcript that gained the prompt since the snapshot.
    const std::vector<std::string> gained = run(ai_threads_prompt_gained(delivery_.prompt_scans(), delivery_.scripts(), prompt, snapshot));
    ASSERT_EQ(gained.size(), 1u);
    EXPECT_TRUE(gained[0].ends_with(".jsonl")) << gained[0];
  } else {
    EXPECT_TRUE(run(ai_threads_prompt_gained(delivery_.prompt_scans(), delivery_.scripts(), prompt, snapshot)).empty()) << "only Claude keeps transcripts here";
  }
}

TEST_P(DomInjectRigTest, ApprovalCardNeedsYou) {
  const std::string kind = GetParam();
  const auto thread = open(kind, {{"echo", true}});
  ASSERT_TRUE(thread);
  rig().set_agent_state(kind, {{"screen", "approval"}, {"approval", "Allow Bash(rm -rf build)?"}});
  ASSERT_TRUE(rig().wait_until(
      [&] {
        for (const auto& frame : rig().eval_all_frames("String(!!document.querySelector('.approval-card'))")) {
          if (frame.value == "true") return true;
        }
        return false;
      },
      10s));
  // The location the caller found before the card came up, as the bound inject hands it in.
  const auto answer = run(ai_threads_inject_by_dom(delivery_, thread->first, "continue please", true, thread->second));
  ASSERT_TRUE(answer) << kind;
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["needs_you"], true) << answer->dump();
  EXPECT_EQ((*answer)["buttons"], json({"Allow", "Deny"}));
  EXPECT_NE((*answer)["card"].get<std::string>().find("Allow Bash(rm -rf build)?"), std::string::npos);
  EXPECT_EQ(sends_of(kind, "continue please"), 0u);
}

TEST_P(DomInjectRigTest, SwallowedFirstSendIsResent) {
  const std::string kind = GetParam();
  const auto thread = open(kind, {{"echo", true}, {"swallow_first_send", true}});
  ASSERT_TRUE(thread);
  const std::string prompt = "Second press makes it through to the agent";
  const auto answer = run(ai_threads_inject_by_dom(delivery_, thread->first, prompt, true, std::nullopt));
  ASSERT_TRUE(answer) << kind;
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ((*answer)["resent"], true) << answer->dump();
  EXPECT_EQ((*answer)["delivered_in_conversation"], true) << answer->dump();
  EXPECT_TRUE(rig().wait_until([&] { return sends_of(kind, prompt) >= 1; }, 5s));
  EXPECT_EQ(sends_of(kind, prompt), 1u);
}

TEST_P(DomInjectRigTest, FailureAfterSendIsTheRecordAndOneCopy) {
  const std::string kind = GetParam();
  const auto thread = open(kind, {{"fail_after_send", true}});
  ASSERT_TRUE(thread);
  const std::string prompt = "This one fails after it left the box";
  // Through the content-targeted inject: the DOM road pressed send, so its failure is the answer
  // and the prompt is not typed a second time by the frame probe (Claude included).
  const json answer = run(ai_threads_inject_impl(delivery_, thread->first, thread->first, prompt, true, true));
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["submitted"], false) << answer.dump();
  EXPECT_EQ(answer["delivered_in_conversation"], false) << answer.dump();
  EXPECT_EQ(answer["error"], "typed and submitted, but the prompt never appeared in the conversation");
  EXPECT_EQ(answer["targeting"], "webview-identity");
  EXPECT_TRUE(rig().wait_until([&] { return sends_of(kind, prompt) >= 1; }, 5s));
  rig().wait_until([] { return false; }, 1s);  // a second copy would have been sent by now
  EXPECT_EQ(sends_of(kind, prompt), 1u);
}

INSTANTIATE_TEST_SUITE_P(Agents, DomInjectRigTest, ::testing::Values("claude", "codex", "kimi"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace td::ai
