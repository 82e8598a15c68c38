// Camera, microphone, location and notification requests: who gets them, decided in a real web
// view whose page holds frames of other origins (needs a display; the test script runs xvfb-run).

#include <gtest/gtest.h>

#include "base/port_config.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_setup.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

using test::run_async;

PermissionAsk ask(std::string url, std::vector<std::string> frames = {},
                  std::optional<std::string> asking_domain = std::nullopt,
                  std::optional<std::string> current_domain = std::nullopt) {
  return PermissionAsk{std::move(url), std::move(frames), std::move(asking_domain), std::move(current_domain)};
}

TEST(PermissionDecision, OurPagesWithoutForeignFramesOnly) {
  constexpr std::uint16_t kEditor = 7380;
  struct Case {
    PermissionAsk ask;
    std::optional<std::string> refusal;
  } cases[] = {
      {ask("tessaren-app://localhost/index.html"), std::nullopt},
      {ask("http://127.0.0.1:7380/?folder=/home"), std::nullopt},
      // Frames of our own origins may be the ones asking.
      {ask("tessaren-app://localhost/index.html", {"http://127.0.0.1:7380", "tessaren-app://localhost"}), std::nullopt},
      // A frame of another origin, or of none, may be the one asking.
      {ask("tessaren-app://localhost/index.html", {"http://127.0.0.1:7380", "https://evil.example"}),
       "tessaren-app://localhost: the page holds a frame of https://evil.example"},
      {ask("http://localhost:7380/", {"null"}), "http://localhost:7380: the page holds a frame of an opaque origin"},
      {ask("http://localhost:7380/", {"http://localhost:7381"}),
       "http://localhost:7380: the page holds a frame of http://localhost:7381"},
      // Pages that are not ours, whatever their frames.
      {ask("https://evil.example/"), "https://evil.example"},
      {ask("http://tessaren-app.localhost/"), "http://tessaren-app.localhost"},
      {ask("http://127.0.0.1:7381/"), "http://127.0.0.1:7381"},
      {ask("not a url"), "an unknown origin"},
      // Storage access names the asking site: only the page's own.
      {ask("tessaren-app://localhost/", {}, "localhost", "localhost"), std::nullopt},
      {ask("tessaren-app://localhost/", {}, "evil.example", "localhost"),
       "tessaren-app://localhost: storage access asked by evil.example"},
      {ask("https://evil.example/", {}, "evil.example", "evil.example"), "https://evil.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_refusal(c.ask, kEditor), c.refusal) << c.ask.page_url;
  }
}

// The geolocation answer a frame got, as the fixture pages write it into their DOM: "denied"
// when refused, "granted" when the engine went on to look for a position.
constexpr const char* kAsk =
    "function ask() { navigator.geolocation.getCurrentPosition("
    "function () { document.documentElement.dataset.geo = 'granted'; },"
    "function (e) { document.documentElement.dataset.geo = e.code === 1 ? 'denied' : 'granted'; },"
    "{ timeout: 2000 }); }";
const std::string kAskScript = std::string("<script>") + kAsk + " ask();</script>";

class PermissionInAWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::start_shell()) return;
    foreign_ = new test::PageServer({{"/ask.html", "<!doctype html><html><body>" + kAskScript + "</body></html>"},
                                     {"/plain.html", "<!doctype html><html><body>plain</body></html>"}});
    editor_ = new test::PageServer({
        {"/foreign-frame.html", "<!doctype html><html><body><iframe allow='geolocation' src='http://localhost:" +
                                    std::to_string(foreign_->port()) + "/ask.html'></iframe></body></html>"},
        {"/own-frame.html", "<!doctype html><html><body><iframe allow='geolocation' src='/ask.html'></iframe></body></html>"},
        {"/ask.html", "<!doctype html><html><body>" + kAskScript + "</body></html>"},
        // The page asks itself, once a frame of another origin it held has gone.
        {"/frame-gone.html", std::string("<!doctype html><html><body><script>") + kAsk +
                                 "</script><iframe onload='this.remove(); ask()' src='http://localhost:" +
                                 std::to_string(foreign_->port()) + "/plain.html'></iframe></body></html>"},
    });
    // The page server stands in for the editor: its origin is one that may ask.
    base::PortConfig ports;
    ports.code_server = editor_->port();
    base::set_runtime_ports(ports);
  }

  void SetUp() override {
    if (!editor_) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  // Loads the editor's page in a window of its own and answers what the asking document got.
  static std::string answer_for(const std::string& page) {
    shell::WindowOptions options;
    options.label = "permission-" + std::to_string(++windows_);
    options.url = "http://127.0.0.1:" + std::to_string(editor_->port()) + page;
    auto window = shell::Shell::instance().create_window(options);
    EXPECT_TRUE(window) << window.error();
    if (!window) return "";
    std::string geo;
    test::pump_until([&] {
      for (const FrameEval& frame : run_async(frame_bus_eval_all("document.documentElement.dataset.geo || ''", {}, 2))) {
        if (frame.ok && (frame.value == "granted" || frame.value == "denied")) geo = frame.value;
      }
      return !geo.empty();
    });
    (*window)->destroy();
    return geo;
  }

  static inline test::PageServer* foreign_ = nullptr;
  static inline test::PageServer* editor_ = nullptr;
  static inline int windows_ = 0;
};

TEST_F(PermissionInAWebView, AFrameOfAnotherOriginCannotUseThePagesGrant) {
  EXPECT_EQ(answer_for("/foreign-frame.html"), "denied");
  EXPECT_TRUE(test::wait_for_log(fmt::format(
      "[webkit] permission request denied for http://127.0.0.1:{}: the page holds a frame of http://localhost:{}",
      editor_->port(), foreign_->port())));
}

TEST_F(PermissionInAWebView, OurPageAndItsOwnFramesAreGranted) {
  EXPECT_EQ(answer_for("/ask.html"), "granted");
  EXPECT_EQ(answer_for("/own-frame.html"), "granted");
  EXPECT_EQ(answer_for("/frame-gone.html"), "granted");
}

}  // namespace
}  // namespace td::webview
