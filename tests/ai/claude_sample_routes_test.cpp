// POST /claude/cross-eval over a recording frame bus, and the sample-prompt routes over the real control server
// with the remote refresh steered and the trigger file in the private configuration folder.

#include "ai/claude/claude_sample_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "core/ai/sample_prompts.h"
#include "base/dirs.h"
#include "base/setup_flags.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "webview/eval/frame_eval.h"
#include "support/editor_front.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The frame bus stand-in: every listed context (or 1, 2 and -3 for none listed) answers "v<id>"; context 2
// throws. The lists asked for are recorded.
std::mutex g_mutex;
std::vector<std::vector<std::int64_t>> g_asked;

boost::asio::awaitable<std::vector<webview::FrameEval>> fake_bus(std::string, std::vector<std::int64_t> ids,
                                                                 std::uint64_t) {
  {
    std::lock_guard lock(g_mutex);
    g_asked.push_back(ids);
  }
  if (ids.empty()) ids = {1, 2, -3};
  std::vector<webview::FrameEval> answers;
  for (const std::int64_t id : ids) {
    answers.push_back({.origin = "vscode-webview://x", .url = "vscode-webview://x/index.html",
                       .value = id == 2 ? "Error: boom" : "v" + std::to_string(id), .ctx = id, .ok = id != 2});
  }
  co_return answers;
}

std::atomic<int> g_refresh_verdict{static_cast<int>(RemotePromptList::unreachable)};
std::atomic<int> g_refreshes{0};
std::atomic<std::uint64_t> g_last_interval{99};

class ClaudeSampleRoutesTest : public ::testing::Test {
 protected:
  // The frames the routes evaluate in: the ones the fixture installs.
  const webview::FrameBus frames_ = td::test::installed_frame_bus();
  void SetUp() override {
    install_claude_sample_routes(base::system_clock(), frames_);
    std::lock_guard lock(g_mutex);
    g_asked.clear();
    g_refreshes = 0;
    std::filesystem::remove(base::dirs_path("setup-trigger-backend.json"));
    base::set_current_setup_step("");
  }
  void TearDown() override {
    std::filesystem::remove(base::dirs_path("setup-trigger-backend.json"));
    base::set_current_setup_step("");
  }
  json post(const char* path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  std::vector<shell::RecordingAppShell::Call> emitted() const { return app_->calls_of("emit"); }

  base::ScopedInstall<webview::FrameBus> bus_{td::test::frame_bus_slot(), td::test::editor_frame_bus(&fake_bus)};
  base::ScopedInstall<RemotePromptRefresh> refresh_{remote_prompt_refresh(), RemotePromptRefresh{[](std::uint64_t interval) {
                                                      ++g_refreshes;
                                                      g_last_interval = interval;
                                                      return static_cast<RemotePromptList>(g_refresh_verdict.load());
                                                    }}};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness_{app_};
};

TEST(CrossEvalContexts, OnlyKeepsSignedWholeNumbers) {
  EXPECT_EQ(cross_eval_contexts(json::parse(R"({"only":[3,"4",5.5,-1,18446744073709551615,true]})")),
            (std::vector<std::int64_t>{3, -1}));
  EXPECT_EQ(cross_eval_contexts(json::parse(R"({"only":{}})")), std::nullopt);
  EXPECT_EQ(cross_eval_contexts(json::parse(R"({"only":"3"})")), std::nullopt);
  EXPECT_EQ(cross_eval_contexts(json::parse(R"({"only":["x"]})")), std::vector<std::int64_t>{});
  EXPECT_EQ(cross_eval_contexts(json()), std::nullopt);
}

TEST_F(ClaudeSampleRoutesTest, CrossEvalRunsInTheNamedContextsOrEverywhere) {
  EXPECT_EQ(post("/claude/cross-eval", R"({"js":"1+1","only":[3,"4",5.5,-1]})"),
            json({{"ok", true},
                  {"count", 2},
                  {"results", {{{"context_id", -1}, {"value", "v-1"}}, {{"context_id", 3}, {"value", "v3"}}}}}));
  // Not an array: every context; the one that threw is left out.
  EXPECT_EQ(post("/claude/cross-eval", R"({"js":"1+1","only":{}})"),
            json({{"ok", true},
                  {"count", 2},
                  {"results", {{{"context_id", -3}, {"value", "v-3"}}, {{"context_id", 1}, {"value", "v1"}}}}}));
  // An array naming nothing usable names no context.
  EXPECT_EQ(post("/claude/cross-eval", R"({"js":"1+1","only":["x"]})"),
            json({{"ok", true}, {"count", 0}, {"results", json::array()}}));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_asked, (std::vector<std::vector<std::int64_t>>{{3, -1}, {}}));
}

TEST_F(ClaudeSampleRoutesTest, CrossEvalWithoutScriptIsRefused) {
  for (const char* body : {R"({"js":""})", R"({"js":5})", "{not json", ""}) {
    EXPECT_EQ(post("/claude/cross-eval", body), json({{"ok", false}, {"error", "missing 'js'"}})) << body;
  }
  std::lock_guard lock(g_mutex);
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(ClaudeSampleRoutesTest, ListAnswersAtOnceAndRefreshesBehind) {
  g_refresh_verdict = static_cast<int>(RemotePromptList::changed);
  const test::Reply reply = harness_.get("/claude/sample-prompts");
  ASSERT_EQ(reply.status, 200);
  const json answer = reply.json();
  EXPECT_EQ(answer["ok"], true);
  const auto rows = sample_prompts_effective();
  ASSERT_EQ(answer["prompts"].size(), rows.size());
  EXPECT_EQ(answer["prompts"][0], json({{"id", rows[0].id}, {"label", rows[0].label}, {"blurb", rows[0].blurb}}));
  EXPECT_EQ(answer["_hints"]["related"], json({"/claude/sample-prompt", "/setup/state"}));
  for (int i = 0; i < 200 && emitted().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].event, "sample-prompts-updated");
  EXPECT_EQ(emitted()[0].payload, json::object());
  EXPECT_EQ(g_last_interval.load(), 900u);
}

TEST_F(ClaudeSampleRoutesTest, ForcedRefreshReportsItsVerdict) {
  struct Case {
    RemotePromptList verdict;
    json changed;
    std::size_t events;
  };
  for (const Case& c : {Case{RemotePromptList::unreachable, nullptr, 0}, Case{RemotePromptList::unchanged, false, 0},
                        Case{RemotePromptList::changed, true, 1}}) {
    g_refresh_verdict = static_cast<int>(c.verdict);
    const json answer = post("/claude/sample-prompts/refresh", std::nullopt);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["changed"], c.changed);
    EXPECT_EQ(answer["_hints"]["related"], json({"/claude/sample-prompts"}));
    EXPECT_EQ(emitted().size(), c.events);
    EXPECT_EQ(g_last_interval.load(), 0u);
  }
}

TEST_F(ClaudeSampleRoutesTest, SamplePromptQueuesOneAtATime) {
  const std::string id = sample_prompts_effective().front().id;
  const auto trigger = base::dirs_path("setup-trigger-backend.json");
  const std::string body = json{{"id", id}}.dump();

  // The unknown id comes first, even while a step runs.
  base::set_current_setup_step("install-runtime");
  for (const char* unknown : {R"({"id":"nope"})", R"({"id":5})", "{}"}) {
    const std::string shown = std::string(unknown) == R"({"id":"nope"})" ? "nope" : "";
    EXPECT_EQ(post("/claude/sample-prompt", unknown),
              json({{"ok", false},
                    {"error", "unknown sample prompt id '" + shown + "', GET /claude/sample-prompts for the list"}}));
  }
  json busy = post("/claude/sample-prompt", body);
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["ok"], false);
  EXPECT_EQ(busy["error"], "one at a time: 'install-runtime' is running: retry after its completion toast");
  EXPECT_FALSE(std::filesystem::exists(trigger));
  base::set_current_setup_step("");

  const json queued = post("/claude/sample-prompt", body);
  EXPECT_EQ(queued["ok"], true);
  EXPECT_EQ(queued["queued"], id);
  ASSERT_TRUE(std::filesystem::exists(trigger));
  std::ifstream in(trigger);
  const json record = json::parse(in);
  EXPECT_EQ(record["action"], "sample_prompt");
  EXPECT_EQ(record["step_id"], id);
  EXPECT_GT(record["ts"].get<std::int64_t>(), 1'600'000'000);

  // While the file waits for the watcher, the next request is refused and the file stays as it was.
  busy = post("/claude/sample-prompt", body);
  EXPECT_EQ(busy, json({{"ok", false},
                        {"busy", true},
                        {"error", "one at a time: a prompt is already queued: retry after its completion toast"},
                        {"_hints",
                         {{"note",
                           "Sample prompts and setup steps type into ONE workbench, concurrent runs would collide. Wait "
                           "for the running one's toast, then retry."},
                          {"related", {"/claude/sample-prompts"}}}}}));
  std::ifstream again(trigger);
  EXPECT_EQ(json::parse(again), record);
}

}  // namespace
}  // namespace td::ai
