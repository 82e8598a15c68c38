// The choice of the page the editor-frame picture would be cut from, and the capture's answer
// where no page-debugging endpoint listens (the case of this program's engine).

#include "webview/capture/clip_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

using nlohmann::json;

TEST(ClipCapture, FilterOfTheShellPages) {
  EXPECT_TRUE(cdp_url_matches_filter("http://localhost:1420/setup", "1420"));
  EXPECT_TRUE(cdp_url_matches_filter("http://tessaren-app.localhost/index.html", "1420"));
  EXPECT_FALSE(cdp_url_matches_filter("tessaren-app://localhost/index.html", "1420"));
  EXPECT_FALSE(cdp_url_matches_filter("http://127.0.0.1:1420/", "1420"));
  EXPECT_TRUE(cdp_url_matches_filter("http://127.0.0.1:7380/", "7380"));
  EXPECT_TRUE(cdp_url_matches_filter("anything", ""));
  EXPECT_FALSE(cdp_url_matches_filter("http://Example.com/", "example"));
}

TEST(ClipCapture, TargetChoice) {
  const json editor_frames = json::array({
      {{"type", "page"},
       {"url", "http://127.0.0.1:7380/"},
       {"title", "Dev Toolbar"},
       {"webSocketDebuggerUrl", "ws://a"}},
      {{"type", "iframe"}, {"url", "http://127.0.0.1:7380/"}, {"webSocketDebuggerUrl", "ws://b"}},
      {{"type", "page"}, {"url", "http://localhost:1420/"}, {"webSocketDebuggerUrl", "ws://c"}},
  });
  // A page first; without a matching page, any type; never a development toolbar.
  EXPECT_EQ(choose_clip_target(editor_frames, "1420"), "ws://c");
  EXPECT_EQ(choose_clip_target(editor_frames, "7380"), "ws://b");

  // 22 characters of address plus 58 make 80, so the cut at 60 in the expected message keeps 38 of
  // the x's.
  const std::string long_url = "http://localhost:9999/" + std::string(58, 'x');
  // Targets with a missing or empty url are left out of the error's list. The toolbar is listed
  // there, yet not chosen although its address matches.
  const json unmatched = json::array({{{"type", "page"}, {"title", "no url"}},
                                      {{"type", "page"}, {"url", ""}},
                                      {{"type", "page"}, {"title", "Long"}, {"url", long_url}},
                                      {{"type", "page"}, {"title", "Dev Toolbar"}, {"url", "http://localhost:1420/"}}});
  EXPECT_EQ(choose_clip_target(unmatched, "1420").error(),
            "No CDP page target matching '1420'. Aliases: vscode|editor|claude (the editor surface; the Claude panel "
            "is nested inside it), full|shell|td (whole window). Available targets: [Long " +
                fmt::format("({}); Dev Toolbar (http://localhost:1420/)]", long_url.substr(0, 60)));
  // The text becomes a JSON string, not an array, and is treated like an empty list: an error
  // value, not an exception.
  EXPECT_THAT(choose_clip_target("not a list", "1420").error(), ::testing::EndsWith("Available targets: []"));
  // This page does match, so the error is about its missing socket address and not about the
  // choice.
  EXPECT_EQ(choose_clip_target(json::array({{{"type", "page"}, {"url", "http://localhost:1420/"}}}), "1420").error(),
            "CDP target has no webSocketDebuggerUrl");
}

TEST(ClipCapture, NoDebuggingEndpoint) {
  const base::PortConfig saved = base::get_runtime_ports();
  base::PortConfig ports = saved;
  ports.hostname = "127.0.0.1";
  ports.cdp = test::free_port();
  base::set_runtime_ports(ports);
  const auto path = test::test_dir() / "clip" / "frame.png";
  auto clip = test::run_async(capture_clip_png("1420", "", path));
  // The ports are process-wide and go back before the first check: a failing ASSERT leaves the
  // test at once and would hand the changed port to later tests.
  base::set_runtime_ports(saved);
  ASSERT_FALSE(clip);
  EXPECT_THAT(clip.error(), ::testing::StartsWith("CDP not available: "));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace td::webview
