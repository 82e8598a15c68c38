// The per-step screenshots with stand-in captures: names, the screenshot-mode switch, the order
// of the page filters, the flash and the editor-frame shot that follows whatever happened.

#include "setup/cascade/step_shots.h"

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "setup/cascade/virgin_reset.h"
#include "reset_machine.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What the stand-in captures were asked, and how each page filter answers.
struct CaptureScript {
  // Held by both captures while they touch the script. The tests read the script without it, but
  // only after shoot has waited for the whole shot.
  std::mutex mutex;
  std::map<std::string, std::string> window_errors;  // filter -> error ("hang": never answers)
  // Fails unless a test sets a size, so the editor-frame shot takes its error path by default.
  std::expected<ShotCaptures::Size, std::string> frame = std::unexpected(std::string("CDP not available: refused"));
  std::vector<std::string> window_filters;
  std::vector<std::pair<std::string, fs::path>> frame_calls;
};

// Takes its arguments by value because a coroutine can outlive the call that made it: a hung
// answer is still suspended when the capture's lock and locals are gone.
boost::asio::awaitable<std::expected<void, std::string>> answer_window(std::string error, fs::path path) {
  if (error == "hang") {
    // Far longer than the 300 ms window_limit of the fixture, so the caller's limit ends the wait,
    // not this sleep.
    co_await base::sleep_for(std::chrono::seconds(30));
    co_return std::expected<void, std::string>{};
  }
  if (!error.empty()) co_return std::unexpected(error);
  // Only a successful answer leaves a file, so a test can tell from the file's presence and
  // content whether a window picture was taken.
  td::test::spit(path, "png");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<ShotCaptures::Size, std::string>> answer_frame(
    std::expected<ShotCaptures::Size, std::string> answer) {
  co_return answer;
}

class StepShots : public testing::SetupTest {
 protected:
  // The captures hold a pointer to this fixture. They only store it here; the script is first
  // touched when a shot asks for a picture.
  StepShots()
      : installed_(shot_captures(), ShotCaptures{
                                        .window_png =
                                            [this](std::string filter, fs::path path) {
                                              // Covers only the recording and the lookup. An
                                              // awaitable starts when it is awaited, so the answer
                                              // runs after the lock is released and a hanging
                                              // filter cannot block the next one.
                                              std::lock_guard lock(script_.mutex);
                                              script_.window_filters.push_back(filter);
                                              const auto it = script_.window_errors.find(filter);
                                              return answer_window(
                                                  it == script_.window_errors.end() ? "" : it->second, path);
                                            },
                                        .editor_frame_png =
                                            [this](std::string filter, fs::path path) {
                                              std::lock_guard lock(script_.mutex);
                                              script_.frame_calls.emplace_back(filter, path);
                                              return answer_frame(script_.frame);
                                            },
                                    }) {}

  // Runs the shot on the task executor and blocks until it has finished, so the checks after it
  // see the final files, events and log. An exception from the coroutine comes out of get().
  void shoot(std::uint32_t index, const std::string& id, const std::string& status) {
    boost::asio::co_spawn(base::task_executor(), capture_step_shot(app_, index, id, status, timing_, base::system_clock()),
                          boost::asio::use_future)
        .get();
  }

  // Declared before installed_, so it is built first and destroyed last; the installed captures
  // refer to it.
  CaptureScript script_;
  base::ScopedInstall<ShotCaptures> installed_;
  // Short settling and limits for the shots.
  const StepShotTiming timing_{.settle = std::chrono::milliseconds(10),
                               .window_limit = std::chrono::milliseconds(300),
                               .editor_frame_limit = std::chrono::milliseconds(300)};
};

TEST_F(StepShots, NamesPadTheIndexAndKeepIdAndStatus) {
  struct Case {
    std::uint32_t index;
    const char* id;
    const char* status;
    const char* name;
  };
  // The index is padded to at least two digits and never cut: 7 gives 07, 0 gives 00 and 123 stays
  // 123. The status keeps its case.
  for (const Case& c : {Case{7, "ensure-workspace", "done", "setup-shots/07_ensure-workspace_done.png"},
                        Case{123, "open-welcome", "done", "setup-shots/123_open-welcome_done.png"},
                        Case{0, "virgin-1-panel", "SHOWN", "setup-shots/00_virgin-1-panel_SHOWN.png"}}) {
    EXPECT_EQ(step_shot_name(c.index, c.id, c.status), c.name);
    std::string twin = c.name;
    // Swaps the four characters of ".png" for "_vscode.png", so 07_ensure-workspace_done.png
    // becomes 07_ensure-workspace_done_vscode.png.
    twin.replace(twin.size() - 4, 4, "_vscode.png");
    EXPECT_EQ(editor_frame_shot_name(c.index, c.id, c.status), twin);
  }
}

// Nothing switches screenshot mode on here, so the call must return without asking a capture,
// making the folder or writing a log line.
TEST_F(StepShots, ModeOffTakesNothing) {
  shoot(7, "ensure-workspace", "done");
  EXPECT_TRUE(script_.window_filters.empty());
  EXPECT_TRUE(script_.frame_calls.empty());
  EXPECT_FALSE(exists("setup-shots"));
  EXPECT_TRUE(emitted("td-screenshot-flash").empty());
  EXPECT_THAT(log_text(), Not(HasSubstr("[setup-shot]")));
}

TEST_F(StepShots, NextFilterAfterAFailureThenTheEditorFrame) {
  set_screenshot_mode(true);
  script_.window_errors["localhost:1420"] = "snapshot: the view is gone";
  shoot(7, "ensure-workspace", "done");

  // The first filter fails and the second answers, which ends the search: the two further filters
  // that the next test lists are not asked.
  EXPECT_EQ(script_.window_filters, (std::vector<std::string>{"localhost:1420", "tessaren-app.localhost"}));
  EXPECT_EQ(read("setup-shots/07_ensure-workspace_done.png"), "png");
  const auto flashes = emitted("td-screenshot-flash");
  // One flash for the one window picture; neither the failed filter nor the failed editor frame
  // adds another.
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_EQ(flashes[0].payload, nlohmann::json({{"selector", ""}, {"target", "setup-step"}}));

  ASSERT_EQ(script_.frame_calls.size(), 1u);
  // The editor frame is asked for even though the window picture succeeded, with its own filter
  // and its own file name. Its failure is only logged.
  EXPECT_EQ(script_.frame_calls[0].first, "1420");
  EXPECT_EQ(script_.frame_calls[0].second, config() / "setup-shots/07_ensure-workspace_done_vscode.png");
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[setup-shot] 'localhost:1420' err setup-shots/07_ensure-workspace_done.png: snapshot: "
                             "the view is gone"));
  EXPECT_THAT(log, HasSubstr("[setup-shot] captured setup-shots/07_ensure-workspace_done.png (via "
                             "'tessaren-app.localhost')"));
  EXPECT_THAT(log, HasSubstr("[setup-shot] vscode-iframe setup-shots/07_ensure-workspace_done_vscode.png err: CDP "
                             "not available: refused"));
}

TEST_F(StepShots, NoWindowPictureStillTriesTheEditorFrame) {
  set_screenshot_mode(true);
  // Every window filter fails, one by running out of time and three with an error. A timeout has
  // to move on to the next filter just as an error does, hence four requests below.
  script_.window_errors = {{"localhost:1420", "hang"},
                           {"tessaren-app.localhost", "no main webview"},
                           {"tessaren-app://", "no main webview"},
                           {"1420", "window snapshot not available yet (no main window)"}};
  // answer_frame writes no file, so the log line with 640x400 is what shows that this shot
  // succeeded.
  script_.frame = ShotCaptures::Size{640, 400};
  shoot(3, "os-baseline", "done");

  EXPECT_EQ(script_.window_filters.size(), 4u);
  EXPECT_TRUE(emitted("td-screenshot-flash").empty());
  EXPECT_FALSE(exists("setup-shots/03_os-baseline_done.png"));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[setup-shot] 'localhost:1420' timed out setup-shots/03_os-baseline_done.png"));
  EXPECT_THAT(log, HasSubstr("[setup-shot] '1420' err setup-shots/03_os-baseline_done.png: window snapshot not "
                             "available yet (no main window)"));
  EXPECT_THAT(log, HasSubstr("[setup-shot] captured setup-shots/03_os-baseline_done_vscode.png (640x400)"));
}

TEST_F(StepShots, TheResetsStagesGoThroughTheSameShot) {
  // A reset asked for with screenshots, against a machine that does nothing, its pauses passing at
  // once.
  testing::ResetMachine machine(root_ / "backup");
  // The reset refuses to run without confirmed_destructive. The four parts set to false are left
  // out of it, since only the pictures matter here. Nothing calls set_screenshot_mode: the
  // screenshots option has to bring the pictures by itself.
  const nlohmann::json options = {{"confirmed_destructive", true}, {"screenshots", true}, {"container", false},
                                  {"install_state", false},        {"webview_storage", false}, {"vscode_state", false}};
  const auto reset = testing::run_reset_wsl(app_, options, machine.reach(), {.shots = timing_});
  ASSERT_TRUE(reset) << reset.error();
  // The stages share index 0, so their order shows in the id and not in the number. Each gets a
  // window picture at the first filter, which makes three flashes.
  for (const char* stage : {"00_virgin-1-panel_SHOWN.png", "00_virgin-2-wiping_RUNNING.png", "00_virgin-3-complete_DONE.png"}) {
    EXPECT_EQ(read(std::string("setup-shots/") + stage), "png") << stage;
  }
  EXPECT_EQ(emitted("td-screenshot-flash").size(), 3u);
}

}  // namespace
}  // namespace td::setup
