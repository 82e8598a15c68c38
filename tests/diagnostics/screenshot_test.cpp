// The control API's screenshots: the file's base, the PNG header's size, the crop's arithmetic as
// a table, and the capture of a real main window showing a fixture page (needs a display).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/app_events.h"
#include "base/base64.h"
#include "base/dirs.h"
#include "diagnostics/ops/screenshot.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"
#include "webview/window/main_webview.h"
#include "workspace/fake_tools.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// POST /screenshot's answer for the body: the screenshot, or its refusal as the answer.
json shot_answer(json body) {
  // Blocks until the capture has finished. Both outcomes come back as plain JSON, so the tests
  // tell them apart by "ok".
  ScreenshotTaken taken = test::run_async(screenshot_capture(test::host_frame_bus(), std::move(body)));
  return taken ? std::move(*taken) : taken.error().answer();
}

// Characters outside the permitted set become one underscore each, so the six dots and slashes of
// "../../x" give six underscores and no path separator is left to leave the folder. Letter case
// and hyphens are kept, an empty name becomes "panel", and longer names are cut to 80 characters.
TEST(Screenshot, FileBaseStaysInsideTheShotsFolder) {
  const struct {
    std::string name, base;
  } cases[] = {
      {"../../x", "______x"}, {"", "panel"}, {"full", "full"}, {"a b\xc3\xa9-C9", "a_b_-C9"},
      {std::string(100, 'n'), std::string(80, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(screenshot_base(c.name), c.base) << c.name;
}

TEST(Screenshot, SizeComesFromTheHeader) {
  std::string header = "\x89PNG\r\n\x1a\n";
  // The length is given explicitly because the text contains zero bytes, at which the plain
  // conversion from a literal would stop.
  header += std::string("\0\0\0\rIHDR", 8);
  header += std::string("\0\0\x05\0\0\0\x02\xd0", 8);  // 1280 by 720
  // The signature, the chunk length and the chunk name take 16 bytes. The width follows in bytes
  // 16 to 19 and the height in 20 to 23, most significant byte first: 0x0500 is 1280 and 0x02d0 is
  // 720.
  EXPECT_EQ(png_header_size(header), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  // At 19 bytes the width is incomplete and both sizes are 0. At 22 bytes the width is whole and
  // only the height is missing, so each number is judged by itself.
  EXPECT_EQ(png_header_size(header.substr(0, 19)), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(png_header_size(header.substr(0, 22)), (std::pair<std::uint32_t, std::uint32_t>{1280, 0}));
}

// The ratio is the picture's width divided by the viewport's, 1280 / 640 = 2 in the first row, and
// it scales both axes. Fractions are cut off, so 10.9 becomes 10. A negative start moves to 0
// without shortening the width. A start beyond the picture moves to its last pixel, 1279 or 719,
// and the size is then limited to what remains, but is at least 1.
TEST(Screenshot, CropStaysInsideThePictureAndIsNeverEmpty) {
  const struct {
    std::string what;
    double x, y, w, h, vw;
    std::uint32_t width, height;
    shell::PixelRect rect;
  } cases[] = {
      {"ratio 2 (GDK_SCALE=2)", 10, 5, 100, 40, 640, 1280, 720, {20, 10, 200, 80}},
      {"ratio 1", 10.9, 20.2, 100.7, 50, 1280, 1280, 720, {10, 20, 100, 50}},
      {"left of the viewport", -30, 0, 100, 10, 1280, 1280, 720, {0, 0, 100, 10}},
      {"past the right edge", 1200, 0, 200, 10, 1280, 1280, 720, {1200, 0, 80, 10}},
      {"wholly beyond the right edge", 1300, 0, 50, 10, 1280, 1280, 720, {1279, 0, 1, 10}},
      {"wholly below", 0, 900, 50, 10, 1280, 1280, 720, {0, 719, 50, 1}},
      {"a sliver", 0, 0, 0.2, 0.4, 1280, 1280, 720, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    const shell::PixelRect got = crop_rect(c.x, c.y, c.w, c.h, c.vw, c.width, c.height);
    EXPECT_EQ(got.x, c.rect.x) << c.what;
    EXPECT_EQ(got.y, c.rect.y) << c.what;
    EXPECT_EQ(got.width, c.rect.width) << c.what;
    EXPECT_EQ(got.height, c.rect.height) << c.what;
  }
}

// The shell page is the frame whose address names the pages' host; the fixture's path carries it.
const std::map<std::string, std::string> kPages = {
    {"/tessaren-app.localhost/box.html",
     "<!doctype html><html><head><title>box</title></head><body style=\"margin:0;background:#2e8b57\">"
     "<div id=\"box\" style=\"position:absolute;left:10px;top:20px;width:100px;height:50px;background:#fff\"></div>"
     "<div id=\"hidden\" style=\"display:none\"></div></body></html>"},
};

// The window's device pixel ratio: 2 in the run under GDK_SCALE=2.
int scale() {
  // An unset, zero, negative or non-numeric value counts as 1.
  const char* value = std::getenv("GDK_SCALE");
  return value && std::atoi(value) > 0 ? std::atoi(value) : 1;
}

// One window serves all tests of the suite, since creating it and waiting for its page is slow.
// Later tests therefore see the same page and must not change it.
class MainWindowShot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a shell server_ stays null, and SetUp uses that to report the missing requirement
    // before it looks at ready_.
    if (!test::start_shell()) return;
    server_ = new test::PageServer(kPages);
    const std::string url = fmt::format("http://127.0.0.1:{}/tessaren-app.localhost/box.html", server_->port());
    shell::WindowOptions options;
    options.label = "td";
    options.url = url;
    options.visible = true;
    auto window = shell::Shell::instance().create_window(options);
    ASSERT_TRUE(window) << window.error();
    // A created window has not necessarily loaded or painted its page. Capturing the box until its
    // width is right proves that the page is laid out: while the selector finds nothing, the whole
    // window is taken and the width differs. After 60 seconds ready_ stays false and each test
    // fails in SetUp.
    ready_ = test::pump_until([] {
      const json shot = shot_answer(json{{"target", "full"}, {"selector", "#box"}});
      return shot["ok"] == true && shot["width"] == 100 * scale();
    }, std::chrono::seconds(60));
  }
  void SetUp() override {
    if (!server_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    ASSERT_TRUE(ready_) << "the main window never showed the fixture page";
  }
  static inline test::PageServer* server_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(MainWindowShot, FullCaptureWithItsDataUrl) {
  // Declared before the recorder, because the installed callback holds a reference to it and must
  // not outlive it.
  std::vector<std::string> events;
  base::ScopedInstall<ai::AppEvents> recorded(ai::app_events(),
                                              ai::AppEvents{[&events](std::string_view event, const json&) {
                                                events.emplace_back(event);
                                                return true;
                                              }});
  const json shot = shot_answer(json{{"target", "full"}, {"b64", true}, {"silent", "yes"}});
  ASSERT_EQ(shot["ok"], true) << shot;
  // No name was given, so the file is called after the target.
  const fs::path path = base::dirs_path("shots") / "full.png";
  EXPECT_EQ(shot["path"], path.string());
  EXPECT_EQ(shot["target"], "full");
  const std::string bytes = workspace::testing::read_file(path);
  ASSERT_TRUE(bytes.starts_with("\x89PNG"));
  const std::string url = shot["dataUrl"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix "data:image/png;base64," is 22 characters long; what follows must decode to exactly
  // the bytes of the file.
  EXPECT_EQ(base::base64_decode(url.substr(22)).value_or(""), bytes);
  EXPECT_EQ(shot["width"], png_header_size(bytes).first);
  EXPECT_GT(shot["width"].get<int>(), 100);
  EXPECT_EQ(shot["_hints"]["related"], (json{"/targets", "/eval-in"}));
  // The endpoint itself never flashes, silent or not.
  EXPECT_EQ(std::count(events.begin(), events.end(), "td-screenshot-flash"), 0);
}

TEST_F(MainWindowShot, SelectorCropsAndBadInputTakesDefaults) {
  // Neither a target nor "b64" is given, which shows the defaults: the target is "vscode" and the
  // answer has no data URL.
  const json cropped = shot_answer(json{{"selector", "#box"}, {"name", "../../x"}});
  ASSERT_EQ(cropped["ok"], true) << cropped;
  // The box is 100 by 50 CSS pixels, while the picture is in device pixels, hence the factor.
  EXPECT_EQ(cropped["width"], 100 * scale());
  EXPECT_EQ(cropped["height"], 50 * scale());
  EXPECT_EQ(cropped["target"], "vscode");
  EXPECT_EQ(fs::path(cropped["path"].get<std::string>()).filename(), "______x.png");
  EXPECT_FALSE(cropped.contains("dataUrl"));
  EXPECT_EQ(png_header_size(workspace::testing::read_file(cropped["path"].get<std::string>())),
            (std::pair<std::uint32_t, std::uint32_t>(100 * scale(), 50 * scale())));

  // Fields of the wrong type count as absent; a selector that finds nothing keeps the window.
  const json whole = shot_answer(json{{"target", 5}, {"selector", "#missing"}, {"b64", "true"}});
  ASSERT_EQ(whole["ok"], true) << whole;
  EXPECT_EQ(whole["target"], "vscode");
  EXPECT_GT(whole["width"].get<int>(), 100);
  EXPECT_FALSE(whole.contains("dataUrl"));

  const auto centre = test::run_async(shell_selector_center(test::host_frame_bus(), "#box"));
  ASSERT_TRUE(centre) << centre.error();
  // The centre is in CSS pixels and so does not depend on the scale: 10 + 100 / 2 = 60 and 20 + 50
  // / 2 = 45.
  EXPECT_DOUBLE_EQ(centre->first, 60);
  EXPECT_DOUBLE_EQ(centre->second, 45);
  // The element exists but has no area and hence no usable centre. It gets a different message
  // from a selector that matches nothing, so that a caller can tell the two apart.
  const auto hidden = test::run_async(shell_selector_center(test::host_frame_bus(), "#hidden"));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "selector matched an element with a zero-size rect (hidden or display:none)");
  const auto none = test::run_async(shell_selector_center(test::host_frame_bus(), "#missing"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("selector matched no element in the main shell document")) << none.error();
}

}  // namespace
}  // namespace td::diagnostics
