// The editor-page jobs against the editor where they reach it: the workbench page on the frame
// bus, the stand-in editor extension over loopback HTTP and the wake-note channel, on a clock that
// moves only when a job pauses on it. How often they ask, when they end and what they log.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/extension_client.h"
#include "base/utf8.h"
#include "claude_tab_editor.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "support/test_clock.h"
#include "wake_recorder.h"
#include "workspace/extension_standin.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Answer = std::expected<json, std::string>;

// The workbench page as the frame bus shows it: it answers each of the jobs' scripts as the
// test's function says (an error: the script threw), and counts them.
struct Workbench {
  std::mutex mutex;
  std::vector<std::string> evals;  // "storage", "guard" or "probe"
  std::function<Answer(const std::string& which)> page = [](const std::string&) { return Answer(json("")); };

  std::vector<webview::FrameEval> answer(const std::string& script) {
    const auto frames = testing::ClaudeEditorFrames::at_code_server();
    if (script == "location.href") return {frames.workbench(frames.workbench_url)};
    std::string which = "probe";
    if (script == editor_storage_persist_script_source()) which = "storage";
    if (script == explorer_guard_script_source()) which = "guard";
    std::function<Answer(const std::string&)> now;
    {
      std::lock_guard lock(mutex);
      evals.push_back(which);
      now = page;
    }
    const Answer value = now(which);
    webview::FrameEval frame = frames.workbench();
    if (!value) {
      frame.ok = false;
      frame.value = value.error();
    } else if (value->is_string()) {
      frame.value = value->get<std::string>();
    } else {
      frame.value = value->dump();
      frame.json = true;
    }
    return {frame};
  }
};

class PageJobsTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    test::WakeRecorder::installed().clear();
  }
  void TearDown() override {
    test::WakeRecorder::installed().clear();
    ExtensionClientTest::TearDown();
  }

  void run(boost::asio::awaitable<void> task) { test::run_on_tasks(std::move(task)); }
  std::string log() const { return env_.log(); }
  std::size_t count(const std::string& which) {
    std::lock_guard lock(workbench_->mutex);
    return static_cast<std::size_t>(std::count(workbench_->evals.begin(), workbench_->evals.end(), which));
  }
  std::size_t evals() {
    std::lock_guard lock(workbench_->mutex);
    return workbench_->evals.size();
  }
  void clear_evals() {
    std::lock_guard lock(workbench_->mutex);
    workbench_->evals.clear();
  }
  void page(std::function<Answer(const std::string& which)> answers) {
    std::lock_guard lock(workbench_->mutex);
    workbench_->page = std::move(answers);
  }
  // What the extension was sent, each as "<path> <body>".
  std::vector<std::string> posts() {
    std::vector<std::string> sent;
    for (const auto& request : ext_->requests()) {
      if (request["method"] != "POST") continue;
      sent.push_back(fmt::format("{} {}", request["path"].get<std::string>(), request["body"].dump()));
    }
    return sent;
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> seen;
    for (const auto& [topic, message] : test::WakeRecorder::installed().notes()) {
      seen.push_back(fmt::format("{}: {}", topic, message));
    }
    return seen;
  }
  Clock::time_point now() const { return clock_.now(); }

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<Workbench> workbench_ = std::make_shared<Workbench>();
  test::ScriptedFrameBus frames_{[w = workbench_](const std::string& script) { return w->answer(script); }};
  // A clock that moves only by the jobs' own waits.
  td::test::TestClock clock_;
  PageJobs jobs_{{.clock = clock_, .frames = test::ScriptedFrameBus::bus(), .extension = process_extension_client()}};
};

TEST_F(PageJobsTest, PersistentStorage) {
  page([](const std::string&) { return Answer(json("already")); });
  run(jobs_.request_persistent_storage());
  EXPECT_EQ(evals(), 1u);
  EXPECT_EQ(log().find("[editor] persistent storage"), std::string::npos);

  page([](const std::string&) { return Answer(json("unsupported")); });
  run(jobs_.request_persistent_storage());
  EXPECT_NE(log().find("[editor] persistent storage for the editor: unsupported\n"), std::string::npos);

  clear_evals();
  auto tries = std::make_shared<int>(0);
  page([tries](const std::string&) { return Answer(std::unexpected(fmt::format("no workbench ({})", ++*tries))); });
  const auto started = now();
  run(jobs_.request_persistent_storage());
  EXPECT_EQ(evals(), 12u);
  EXPECT_EQ(now() - started, 55s);
  EXPECT_NE(log().find("[editor] persistent storage request failed after 12 tries: eval error in frame 1: "
                       "no workbench (12)\n"),
            std::string::npos)
      << log();
}

TEST_F(PageJobsTest, ExplorerGuardClosesWhatTheEditorReopenedForTwentyFiveSeconds) {
  auto probes = std::make_shared<int>(0);
  page([probes](const std::string& which) -> Answer {
    if (which == "guard") return json("installed");
    ++*probes;
    if (*probes == 1) return std::unexpected("not yet");
    return json(*probes <= 3 ? "shown:explorer" : *probes == 4 ? "user:explorer" : "hidden");
  });
  const auto started = now();
  run(jobs_.explorer_guard());
  EXPECT_EQ(count("guard"), 1u);
  // The first answer came at 6 s; the guard ends at the first probe more than 24 s after it.
  EXPECT_EQ(now() - started, 6s + 27s);
  EXPECT_EQ(posts(), (std::vector<std::string>(
                         2, R"(/command {"command":"workbench.action.closeSidebar","nowait":true})")));
  EXPECT_NE(log().find("[layout] Explorer guard installed in the editor page"), std::string::npos);
  EXPECT_NE(log().find("[layout] the editor (re)loaded with the Explorer open: closed it (2x in the first 25 s it "
                       "was up, 33 s after attach)"),
            std::string::npos);
}

TEST_F(PageJobsTest, ExplorerGuardWithoutAPageEndsAfterThreeMinutesQuietly) {
  page([](const std::string& which) -> Answer {
    if (which == "guard") return json("already");
    return std::unexpected("no workbench");
  });
  const auto started = now();
  run(jobs_.explorer_guard());
  EXPECT_EQ(now() - started, 180s);
  EXPECT_EQ(count("guard"), 1u);
  EXPECT_EQ(count("probe"), 60u);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(log().find("[layout]"), std::string::npos);
}

TEST_F(PageJobsTest, CodexWarmUp) {
  const json warmed = {{"ok", true}, {"warmed", std::string(300, 'w')}};
  ext_->behave("/codex/warm", {{"status", 200}, {"body", warmed.dump()}});
  run(jobs_.codex_warm_up_request());
  EXPECT_EQ(posts(), (std::vector<std::string>{"/codex/warm {}"}));
  EXPECT_NE(log().find("[ai-tabs] codex warm-up asked after the host restart: " + warmed.dump().substr(0, 160) + "\n"),
            std::string::npos);
  EXPECT_TRUE(notes().empty());

  // A refusal longer than the note keeps: the note carries its first 120 bytes.
  ext_->behave("/codex/warm", {{"status", 503}, {"body", json{{"error", std::string(200, 'e')}}.dump()}});
  const Answer refused = test::run_on_tasks(process_extension_client().post_json("/codex/warm", json::object(), 5));
  ASSERT_FALSE(refused);
  ASSERT_GT(refused.error().size(), 120u);
  EXPECT_TRUE(refused.error().starts_with("/codex/warm -> 503")) << refused.error();
  run(jobs_.codex_warm_up_request());
  EXPECT_EQ(posts().size(), 3u);
  EXPECT_EQ(posts().back(), "/codex/warm {}");
  EXPECT_EQ(notes(), (std::vector<std::string>{"codex: codex warm-up could not be asked for: " +
                                                std::string(base::utf8_prefix(refused.error(), 120))}));
}

}  // namespace
}  // namespace td::ai
