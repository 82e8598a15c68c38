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

// "{e}" in a text becomes the editor's port, "{o}" the port next to it.
std::string with_ports(std::string text, std::uint16_t editor) {
  for (const auto& [mark, port] : {std::pair{"{e}", editor}, std::pair{"{o}", static_cast<std::uint16_t>(editor + 1)}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 3, std::to_string(port));
  }
  return text;
}

TEST(PermissionDecision, OurPagesWithoutForeignFramesOnly) {
  // The editor's port held by this process, as its front holds it.
  test::OwnLoopbackPort editor;
  ASSERT_NE(editor.port(), 0);
  struct Case {
    std::string page;
    std::vector<std::string> frames;
    std::optional<std::string> asking;
    std::optional<std::string> current;
    std::optional<std::string> refusal;
  } cases[] = {
      {"tessaren-app://localhost/index.html", {}, {}, {}, std::nullopt},
      {"http://127.0.0.1:{e}/?folder=/home", {}, {}, {}, std::nullopt},
      // Frames of our own origins may be the ones asking.
      {"tessaren-app://localhost/index.html", {"http://127.0.0.1:{e}", "tessaren-app://localhost"}, {}, {}, std::nullopt},
      // A frame of another origin, or of none, may be the one asking.
      {"tessaren-app://localhost/index.html", {"http://127.0.0.1:{e}", "https://evil.example"}, {}, {},
       "tessaren-app://localhost: the page holds a frame of https://evil.example"},
      {"http://localhost:{e}/", {"null"}, {}, {}, "http://localhost:{e}: the page holds a frame of an opaque origin"},
      {"http://localhost:{e}/", {"http://localhost:{o}"}, {}, {},
       "http://localhost:{e}: the page holds a frame of http://localhost:{o}"},
      // Pages that are not ours, whatever their frames.
      {"https://evil.example/", {}, {}, {}, "https://evil.example"},
      {"http://tessaren-app.localhost/", {}, {}, {}, "http://tessaren-app.localhost"},
      {"http://127.0.0.1:{o}/", {}, {}, {}, "http://127.0.0.1:{o}"},
      {"not a url", {}, {}, {}, "an unknown origin"},
      // Storage access names the asking site: only the page's own.
      {"tessaren-app://localhost/", {}, "localhost", "localhost", std::nullopt},
      {"tessaren-app://localhost/", {}, "evil.example", "localhost",
       "tessaren-app://localhost: storage access asked by evil.example"},
      {"https://evil.example/", {}, "evil.example", "evil.example", "https://evil.example"},
  };
  const auto asked = [&](const Case& c) {
    std::vector<std::string> frames;
    for (const auto& frame : c.frames) frames.push_back(with_ports(frame, editor.port()));
    return ask(with_ports(c.page, editor.port()), frames, c.asking, c.current);
  };
  for (const Case& c : cases) {
    const auto refusal = c.refusal ? std::optional(with_ports(*c.refusal, editor.port())) : std::nullopt;
    EXPECT_EQ(permission_refusal(asked(c), editor.port()), refusal) << c.page;
  }
  // Until the editor's front holds the port, a page there is whoever else's listens on it.
  const std::uint16_t port = editor.port();
  editor.release();
  for (const char* page : {"http://127.0.0.1:{e}/?folder=/home", "http://localhost:{e}/"}) {
    const std::string url = with_ports(page, port);
    EXPECT_EQ(permission_refusal(ask(url), port), url.substr(0, url.find('/', 8))) << url;
  }
  EXPECT_EQ(permission_refusal(ask("tessaren-app://localhost/index.html", {with_ports("http://127.0.0.1:{e}", port)}), port),
            with_ports("tessaren-app://localhost: the page holds a frame of http://127.0.0.1:{e}", port));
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
      for (const FrameEval& frame : run_async(frame_bus_eval_all(test::host_frame_bus(), "document.documentElement.dataset.geo || ''", {}, 2))) {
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
