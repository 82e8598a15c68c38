// The close-to-tray notice through the stand-in bridge app (in the test process's own network
// namespace): the caption, the notification after a refused caption, the toast-only setting, and
// the lines with the bridge app away.

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/setup_flags.h"
#include "core/bridge/bridge.h"
#include "cloud/cloud.h"
#include "net/loopback_test_support.h"
#include "bridge_home.h"
#include "private_network.h"
#include "shell/temp_dir.h"
#include "standin_bridge.h"
#include "support/requirement.h"

namespace td::cloud {
namespace {

using bridge::testing::StandInBridge;
using nlohmann::json;

// The notice is observed from two sides: the log lines it leaves and the requests a StandInBridge
// records. Each test uses its own running numbers, since the log text may still hold the lines of
// an earlier one.
class CloseToTrayNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The StandInBridge listens on the fixed port 24680. In the host's own network a real bridge
    // app could hold that port or answer the calls.
    if (!bridge::testing::private_network()) TD_REQUIREMENT_MISSING() << "needs root for a network namespace of its own";
    bridge::testing::use_home(home_.path());
    // Cleared before and after each test, so a test that switches to toast-only does not change
    // the path the next one takes.
    base::set_setup_flag("close_notice_toast", false);
  }
  void TearDown() override { base::set_setup_flag("close_notice_toast", false); }

  // The notice's lines for this running number once the last expected one is there.
  std::vector<std::string> lines_after(unsigned count, const std::string& last) {
    // The wait comes first because the log is read once below. With the last expected line
    // present, the earlier ones of the same notice are there too. A time-out is reported, and the
    // lines found so far are still returned.
    EXPECT_TRUE(test::wait_for_log(last)) << test::log_text();
    std::vector<std::string> out;
    // The count keeps notices apart: for 2 the tag ends in "(2/5)", which the lines of notice 3 do
    // not contain.
    const std::string tag = fmt::format("[window] close-to-tray explained ({}/5)", count);
    std::istringstream in(test::log_text());
    for (std::string line; std::getline(in, line);) {
      // Cutting from the tag onward drops whatever the log puts in front of it, so the tests can
      // compare whole lines.
      if (const auto at = line.find(tag); at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }

  testing_support::TempDir home_;
};

// No StandInBridge is started, so the caption and the notification that follows it both fail, each
// with its own line.
TEST_F(CloseToTrayNotice, BridgeAwayGivesTwoFailedLines) {
  explain_close_to_tray(nullptr, 1);
  const auto lines = lines_after(1, "(1/5) via vb toast after the caption was refused: failed: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[window] close-to-tray explained (1/5) via vb caption: failed: " + std::string(bridge::kNotReachable));
  EXPECT_EQ(lines[1], "[window] close-to-tray explained (1/5) via vb toast after the caption was refused: failed: " +
                          std::string(bridge::kNotReachable));
}

TEST_F(CloseToTrayNotice, RefusedCaptionFallsBackToTheNotification) {
  // This bridge app answers but refuses captions, which is a different case from being away: the
  // first line reads REFUSED, not failed.
  StandInBridge vb({.port = 24680, .user = {}, .fault = {}, .puppeteer = false, .service = {}, .resolve_answer = {}, .refuse_caption = true});
  ASSERT_TRUE(vb.listening());
  explain_close_to_tray(nullptr, 2);
  const auto lines = lines_after(2, "(2/5) via vb toast after the caption was refused: ok");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[window] close-to-tray explained (2/5) via vb caption: REFUSED: desktop captions are not supported on Linux");
  // The order matters: the caption is tried first, and the notification follows its refusal.
  EXPECT_EQ(vb.verbs(), std::vector<std::string>({"desktop_caption", "notify_user"}));
  std::vector<json> requests;
  // The list may also hold requests to other paths, so the two verbs are picked out by theirs.
  for (const json& request : vb.requests()) {
    if (request.value("path", "") == "/command") requests.push_back(request);
  }
  ASSERT_EQ(requests.size(), 2u);
  json caption = requests[0]["body"]["args"];
  // The caller block is added on the way to the bridge app and is not part of the notice's own
  // arguments, so it is removed before the exact comparison.
  caption.erase("caller");
  EXPECT_EQ(caption, json({{"duration", 12000},
                           {"id", "td-close-to-tray"},
                           {"position", "bottom-right"},
                           {"reason", "You closed the Tessaren window; it keeps running in the tray"},
                           {"size", "small"},
                           {"text",
                            "Tessaren is still running in your desktop's tray.\nTo close everything: open the tray "
                            "icon's menu, Quit Tessaren."}}));
  const json toast = requests[1]["body"]["args"];
  EXPECT_EQ(toast["title"], "Tessaren is still running");
  EXPECT_EQ(toast["durationLong"], true);
  // A click on the notification asks the bridge app to call back into td with a POST to
  // /window/show.
  EXPECT_EQ(toast["onClick"], json({{"app", "td"},
                                    {"args", {{"method", "POST"}, {"path", "/window/show"}, {"timeoutSeconds", 15}}},
                                    {"command", "api"}}));
}

TEST_F(CloseToTrayNotice, ShownCaptionOrToastOnly) {
  StandInBridge vb({});
  ASSERT_TRUE(vb.listening());
  explain_close_to_tray(nullptr, 3);
  EXPECT_EQ(lines_after(3, "(3/5) via vb caption: ok"),
            std::vector<std::string>({"[window] close-to-tray explained (3/5) via vb caption: ok"}));

  // The setting changes while the same bridge app keeps running, so it has to be read at each
  // notice, not once at the start.
  base::set_setup_flag("close_notice_toast", true);
  explain_close_to_tray(nullptr, 5);
  EXPECT_EQ(lines_after(5, "(5/5) via vb toast: ok"),
            std::vector<std::string>({"[window] close-to-tray explained (5/5) via vb toast: ok"}));
  // One verb for each notice: a shown caption is not followed by a notification, and toast-only
  // does not try a caption first.
  EXPECT_EQ(vb.verbs(), std::vector<std::string>({"desktop_caption", "notify_user"}));
}

}  // namespace
}  // namespace td::cloud
