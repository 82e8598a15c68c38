// Starting the annotate tool: a capture that fails falls back to annotating inside the main window
// ("td-annotate" with the normalised tool and mode), and a second start while the first is still
// capturing does nothing.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/tools/annotate.h"
#include "main_loop.h"
#include "shell/main_thread.h"
#include "shell/recording_app_shell.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;


std::vector<json> annotate_events(const shell::RecordingAppShell& app) {
  std::vector<json> found;
  for (const auto& call : app.calls()) {
    if (call.event == "td-annotate") found.push_back(json{{"kind", call.kind}, {"label", call.label}, {"payload", call.payload}});
  }
  return found;
}

TEST(AnnotateStart, AFailedCaptureAnnotatesInsideTheMainWindow) {
  shell::mark_main_thread();
  AnnotateTiming timing;
  timing.capture = [] { return std::expected<std::string, std::string>(std::unexpected(std::string("the screenshot was declined"))); };
  auto app = std::make_shared<shell::RecordingAppShell>();
  app->add_window("td");
  start_annotate(app, "Auto", "circle", base::system_clock(), timing);
  ASSERT_TRUE(serve_until([&] { return !annotate_events(*app).empty(); }));
  EXPECT_EQ(annotate_events(*app).front(),
            json({{"kind", "emit_to"}, {"label", "td"}, {"payload", {{"mode", "multi"}, {"scope", "window"}, {"tool", "pen"}}}}));

  // Without a main window it goes to every window.
  auto bare = std::make_shared<shell::RecordingAppShell>();
  start_annotate(bare, "auto", "snip", base::system_clock(), timing);
  ASSERT_TRUE(serve_until([&] { return !annotate_events(*bare).empty(); }));
  EXPECT_EQ(annotate_events(*bare).front()["kind"], "emit");
  EXPECT_EQ(annotate_events(*bare).front()["payload"], json({{"mode", "auto"}, {"scope", "window"}, {"tool", "snip"}}));
}

TEST(AnnotateStart, ASecondStartDuringTheCaptureDoesNothing) {
  shell::mark_main_thread();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto captures = std::make_shared<std::atomic<int>>(0);
  AnnotateTiming timing;
  timing.capture = [captures, released]() -> std::expected<std::string, std::string> {
    ++*captures;
    released.wait();
    return std::unexpected(std::string("no screen"));
  };
  auto app = std::make_shared<shell::RecordingAppShell>();
  start_annotate(app, std::nullopt, std::nullopt, base::system_clock(), timing);
  ASSERT_TRUE(serve_until([&] { return captures->load() == 1; }));
  start_annotate(app, std::nullopt, std::nullopt, base::system_clock(), timing);
  release->set_value();
  ASSERT_TRUE(serve_until([&] { return !annotate_events(*app).empty(); }));
  EXPECT_EQ(captures->load(), 1);
  EXPECT_EQ(annotate_events(*app).size(), 1u);
}

}  // namespace
}  // namespace td::desktop::parts
