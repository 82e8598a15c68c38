// The main window capture in a real web view showing one solid colour (needs a display; the test
// script runs xvfb-run), and the set-up step shots taken with it.

#include "webview/capture/window_capture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "setup/cascade/step_shots.h"
#include "setup/cascade/virgin_reset.h"
#include "shell/gobject_ptr.h"
#include "shell/recording_app_shell.h"
#include "support/requirement.h"
#include "webview/capture/clip_capture.h"
#include "webview/window/main_webview.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

namespace fs = std::filesystem;
using test::run_async;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sea green, away from anything the engine paints by itself.
constexpr std::array<guchar, 3> kColour = {0x2e, 0x8b, 0x57};

// The page has no margin and no content, so the colour reaches all four corners, where
// Picture::solid probes. The hex in the style and kColour must change together; otherwise no
// picture ever counts as solid and the suite never becomes ready.
const std::map<std::string, std::string> kPages = {
    {"/colour.html",
     "<!doctype html><html><head><title>colour</title></head><body style=\"margin:0;background:#2e8b57\">"
     "</body></html>"},
};

// A decoded picture that keeps its own reference to the pixels. The size is copied from the pixbuf
// by decode_png. at() checks no bounds, so x must stay below width and y below height.
struct Picture {
  int width = 0;
  int height = 0;
  shell::GObjectPtr<GdkPixbuf> pixbuf;

  std::array<guchar, 3> at(int x, int y) const {
    // Rows may be padded at their end, so the step from row to row is the row stride and not width
    // times channels: 101 pixels of 3 bytes are 303 bytes, which a stride of 304 would follow with
    // one spare.
    const guchar* row = gdk_pixbuf_read_pixels(pixbuf.get()) + y * gdk_pixbuf_get_rowstride(pixbuf.get());
    // A pixel has 3 bytes, or 4 with alpha. Stepping by the real count handles both, and the alpha
    // byte is left out of the comparison.
    const guchar* p = row + x * gdk_pixbuf_get_n_channels(pixbuf.get());
    return {p[0], p[1], p[2]};
  }
  // Compares the four corners and the centre exactly, with no tolerance. For 800 by 600 these are
  // (0,0), (799,0), (0,599), (799,599) and (400,300), so an edge left unpainted at a corner shows
  // up as well as a wrong page.
  bool solid() const {
    const std::array<std::pair<int, int>, 5> spots = {
        {{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {width / 2, height / 2}}};
    for (auto [x, y] : spots) {
      if (at(x, y) != kColour) return false;
    }
    return true;
  }
};

std::optional<Picture> decode_png(const std::string& bytes) {
  // Checks the eight signature bytes first, so empty or short input ends here and the loader is
  // created just for data that claims to be PNG.
  if (!bytes.starts_with("\x89PNG\r\n\x1a\n")) return std::nullopt;
  shell::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  // Closing is part of decoding: it tells the loader that no more data comes, and a truncated
  // picture can fail there although the write succeeded.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return std::nullopt;
  }
  Picture picture;
  // The loader owns the pixbuf it returns, and the loader is released when this function ends. The
  // picture needs a reference of its own to outlive it.
  picture.pixbuf = shell::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  if (!picture.pixbuf) return std::nullopt;
  picture.width = gdk_pixbuf_get_width(picture.pixbuf.get());
  picture.height = gdk_pixbuf_get_height(picture.pixbuf.get());
  return picture;
}

// A file that cannot be opened reads as an empty string, which fails the signature check. A
// missing file and a malformed one therefore both give nullopt.
std::optional<Picture> decode_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return decode_png(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A snapshot function that succeeds with text outside the base64 alphabet, so a capture gets past
// the snapshot step and fails at decoding.
boost::asio::awaitable<std::expected<std::string, std::string>> not_base64() { co_return std::string("not base64!"); }

// Before any main web view: the capture has no snapshot to take, and the snapshot itself has no
// web view to picture. Neither waits.
TEST(WindowSnapshotHook, BeforeTheMainWebViewNothingIsTaken) {
  // The main web view belongs to the whole process. Once another suite has made it, the state
  // tested here cannot be had again, so the order of suites decides whether this test runs.
  if (main_webview()) GTEST_SKIP() << "another suite of this run made the main web view";
  EXPECT_EQ(window_snapshot(), nullptr);
  auto capture = run_async(capture_window_png_b64("1420"));
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "window snapshot not available yet (no main window)");
  auto snapshot = run_async(snapshot_fn());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "no main webview");
}

// The tests share one page server and one main window, prepared once for the suite. SetUp then
// reads server_ and ready_ to tell a missing display from a web view that never painted.
class WindowCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ null, which SetUp reports as a missing requirement.
    if (!test::start_shell()) return;
    server_ = new test::PageServer(kPages);
    const std::string url = fmt::format("http://127.0.0.1:{}/colour.html", server_->port());
    // Another suite may have made the main web view already and left it open.
    if (auto main = main_webview(); main && main->alive()) {
      main->load_url(url);
    } else {
      shell::WindowOptions options;
      options.label = "td";
      options.url = url;
      options.visible = true;
      auto window = shell::Shell::instance().create_window(options);
      // A failed assertion here only leaves this function. ready_ then stays false, and each test
      // fails in SetUp instead of running without a window.
      ASSERT_TRUE(window) << window.error();
      opened_ = new std::shared_ptr<shell::Window>(*window);
    }
    ASSERT_TRUE(main_webview());
    ASSERT_EQ(window_snapshot(), &snapshot_fn);
    // The first pictures may be taken before the page has painted.
    ready_ = test::pump_until([] {
      // A failed capture or an undecodable picture counts as not ready yet and is tried again, for
      // up to 60 seconds.
      auto text = run_async(capture_window_png_b64("1420"));
      if (!text) return false;
      auto bytes = base::base64_decode(*text);
      auto picture = bytes ? decode_png(*bytes) : std::nullopt;
      return picture && picture->solid();
    }, std::chrono::seconds(60));
  }

  void SetUp() override {
    if (!server_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    ASSERT_TRUE(ready_) << "the main web view never showed the page's colour";
  }

  // What the web view covers on the screen.
  static std::pair<int, int> view_size() {
    GtkWidget* view = GTK_WIDGET(main_webview()->web_view());
    return {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
  }

  // The window this suite opened, closed at its end for the suites after it in the same process.
  static void TearDownTestSuite() {
    // opened_ is set only when this suite created the window, so a main window taken over from
    // another suite stays open.
    if (opened_) (*opened_)->destroy();
    delete opened_;
    opened_ = nullptr;
  }

  static inline test::PageServer* server_ = nullptr;
  static inline bool ready_ = false;
  static inline std::shared_ptr<shell::Window>* opened_ = nullptr;
};

TEST_F(WindowCapture, PicturesTheViewAtItsSize) {
  auto text = run_async(capture_window_png_b64(""));
  ASSERT_TRUE(text) << text.error();
  auto bytes = base::base64_decode(*text);
  ASSERT_TRUE(bytes) << bytes.error();
  auto picture = decode_png(*bytes);
  ASSERT_TRUE(picture);
  const auto [width, height] = view_size();
  // A widget that has not been laid out has an allocation of 1 by 1. The lower bound keeps the
  // size comparisons from passing on such a view.
  EXPECT_GT(width, 100);
  EXPECT_EQ(picture->width, width);
  EXPECT_EQ(picture->height, height);
  EXPECT_TRUE(picture->solid());

  // The file form: the decoded PNG, its missing folders made.
  const fs::path path = test::test_dir() / "captures" / "deep" / "window.png";
  auto written = run_async(capture_window_png("full", path));
  ASSERT_TRUE(written) << written.error();
  auto from_file = decode_file(path);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->width, width);
  EXPECT_EQ(from_file->height, height);
  EXPECT_TRUE(from_file->solid());
}

TEST_F(WindowCapture, FailuresNameTheirStep) {
  // A regular file where a folder is needed makes any path below it fail with ENOTDIR, error 20 on
  // Linux. This does not depend on permissions, so it also holds when the tests run as root.
  const fs::path blocker = test::test_dir() / "a-file";
  std::ofstream(blocker) << "x";
  auto unwritable = run_async(capture_window_png("1420", blocker / "window.png"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(),
            fmt::format("write screenshot \"{}\": Not a directory (os error 20)", (blocker / "window.png").string()));

  {
    // A null snapshot function brings back the error from before the main window, although this
    // suite has one open.
    auto early = run_async(capture_window_png_b64("1420", nullptr));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "window snapshot not available yet (no main window)");
    EXPECT_FALSE(run_async(capture_window_png("1420", test::test_dir() / "never.png", nullptr)));
    EXPECT_FALSE(fs::exists(test::test_dir() / "never.png"));
  }
  {
    // The snapshot succeeds and decoding fails. The file must not exist afterwards, so decoding
    // has to come before anything is created at the path.
    auto bad = run_async(capture_window_png("1420", test::test_dir() / "bad.png", &not_base64));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), StartsWith("screenshot b64 decode: "));
    EXPECT_FALSE(fs::exists(test::test_dir() / "bad.png"));
  }
}

TEST_F(WindowCapture, StepShotsPictureTheWindowWhileTheModeIsOn) {
  // The captures as the program wires them; no debugging endpoint listens on the cdp port.
  base::ScopedInstall<setup::ShotCaptures> captures(
      setup::shot_captures(),
      setup::ShotCaptures{
          .window_png = [](std::string filter, fs::path path) { return capture_window_png(filter, path); },
          .editor_frame_png = [](std::string filter, fs::path path)
              -> boost::asio::awaitable<std::expected<setup::ShotCaptures::Size, std::string>> {
            auto clip = co_await capture_clip_png(std::move(filter), std::string(), std::move(path));
            if (!clip) co_return std::unexpected(clip.error());
            co_return setup::ShotCaptures::Size{clip->width, clip->height};
          },
      });
  // Changes the cdp port alone and keeps the other runtime ports. With nothing listening there,
  // the editor frame capture fails while the window capture still works.
  base::PortConfig ports = base::get_runtime_ports();
  ports.cdp = test::free_port();
  base::set_runtime_ports(ports);
  const setup::StepShotTiming settle{.settle = std::chrono::milliseconds(10)};
  auto app = std::make_shared<shell::RecordingAppShell>();
  const fs::path shots = test::test_dir() / "appdata" / "tessaren-desktop" / "setup-shots";

  setup::set_screenshot_mode(false);
  // Uses step 8, while the shot taken with the mode on uses step 7, so the two file names cannot
  // be confused.
  run_async(setup::capture_step_shot(app, 8, "wait-codeserver", "done", settle, base::system_clock()));
  EXPECT_FALSE(fs::exists(shots / "08_wait-codeserver_done.png"));

  setup::set_screenshot_mode(true);
  run_async(setup::capture_step_shot(app, 7, "ensure-workspace", "done", settle, base::system_clock()));
  // Switched off before the assertions, since a failing ASSERT returns at once and would leave the
  // mode on for later tests.
  setup::set_screenshot_mode(false);

  // The name is made of the step number in two digits, the step and its status: 7,
  // "ensure-workspace" and "done" give 07_ensure-workspace_done.png.
  auto picture = decode_file(shots / "07_ensure-workspace_done.png");
  ASSERT_TRUE(picture) << "no step shot";
  EXPECT_EQ(std::pair(picture->width, picture->height), view_size());
  EXPECT_TRUE(picture->solid());
  EXPECT_FALSE(fs::exists(shots / "07_ensure-workspace_done_vscode.png"));
  // One event for the whole test: the call with the mode off sends none, and the failed editor
  // frame picture adds none to that of the window shot.
  EXPECT_EQ(app->calls_of("emit").size(), 1u);
  const std::string log = test::log_text();
  EXPECT_THAT(log, HasSubstr("[setup-shot] captured setup-shots/07_ensure-workspace_done.png (via 'localhost:1420')"));
  EXPECT_THAT(log, HasSubstr("[setup-shot] vscode-iframe setup-shots/07_ensure-workspace_done_vscode.png err: CDP not "
                             "available: "));
}

}  // namespace
}  // namespace td::webview
