// A page of another site cannot frame the control API's pages (needs a display; the test script
// runs xvfb-run).

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "control/dispatch_harness.h"
#include "shell/page_files.h"
#include "webview/eval/frame_eval.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

using test::run_async;

TEST(FrameAncestors, OtherSitesCannotFrameTheControlApiPages) {
  if (!test::start_shell()) GTEST_SKIP() << "needs a display (the test script runs the tests under xvfb-run)";
  base::ScopedInstall pages(shell::page_files(), shell::PageFiles{
      .exists = [](std::string_view path) { return path == "/api-explorer.html"; },
      .read = [](std::string_view path) -> std::optional<std::string> {
        if (path != "/api-explorer.html") return std::nullopt;
        return std::string("<!doctype html><html><head><title>explorer</title></head><body>explorer</body></html>");
      },
  });
  test::DispatchHarness control;

  // The framing page is another site: a loopback server on a port that is not ours. The third
  // frame, of its own origin, shows that framing as such works.
  const std::string api = fmt::format("http://127.0.0.1:{}", control.port());
  test::PageServer site({
      {"/top.html",
       "<!doctype html><html><body data-loaded=0><script>function done() { document.body.dataset.loaded++; }</script>"
       "<iframe onload='done()' src='" + api + "/api-explorer'></iframe>"
       "<iframe onload='done()' src='" + api + "/welcome.html'></iframe>"
       "<iframe onload='done()' src='/own.html'></iframe></body></html>"},
      {"/own.html", "<!doctype html><html><body>own frame</body></html>"},
  });
  shell::WindowOptions options;
  options.label = "framing-site";
  options.url = fmt::format("http://127.0.0.1:{}/top.html", site.port());
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();

  // Once the page saw all three frames finish loading, every frame has reported to the frame bus
  // (the agents read the page's DOM, not its script globals).
  const std::string top = options.url;
  std::vector<FrameEval> frames;
  ASSERT_TRUE(test::pump_until([&] {
    frames = run_async(frame_bus_eval_all(test::host_frame_bus(), "String(document.body.dataset.loaded === '3' || location.href)", {}, 2));
    const bool all_loaded = std::ranges::any_of(frames, [&](const FrameEval& f) { return f.url == top && f.value == "true"; });
    const bool own_seen = std::ranges::any_of(frames, [](const FrameEval& f) { return f.url.ends_with("/own.html"); });
    return all_loaded && own_seen;
  })) << "the framing page never finished loading: " << [&] {
    std::string seen;
    for (const FrameEval& f : frames) seen += f.url + " = " + f.value + "; ";
    return seen;
  }();
  // A refused frame keeps its address but shows an empty document.
  const auto shown = run_async(frame_bus_eval_all(test::host_frame_bus(), "document.body ? document.body.innerText.trim() : ''", {}, 2));
  std::size_t api_frames = 0;
  for (const FrameEval& frame : shown) {
    if (!frame.url.starts_with(api)) continue;
    ++api_frames;
    EXPECT_EQ(frame.value, "") << frame.url << " was shown in a frame of another site";
  }
  EXPECT_EQ(api_frames, 2u);

  // The shell page may frame the pages it shows in frames; the window pages are the program's own
  // windows, which no page frames (a frame's load carries no Origin to tell the shell page's).
  const std::string shell_page = "<!doctype html><html><body><iframe src='" + api +
                                 "/welcome.html'></iframe><iframe src='" + api + "/api-explorer'></iframe></body></html>";
  webkit_web_view_load_html((*window)->web_view(), shell_page.c_str(), "tessaren-app://localhost/framer.html");
  std::vector<FrameEval> framed;
  EXPECT_TRUE(test::pump_until([&] {
    framed = run_async(frame_bus_eval_all(test::host_frame_bus(), "document.body ? document.body.innerText.trim() : ''", {}, 2));
    const auto shows = [&](std::string_view path) {
      return std::ranges::any_of(framed, [&](const FrameEval& f) { return f.url == api + std::string(path) && !f.value.empty(); });
    };
    const bool explorer_frame = std::ranges::any_of(framed, [&](const FrameEval& f) { return f.url == api + "/api-explorer"; });
    return shows("/welcome.html") && explorer_frame;
  })) << "the shell page could not frame the welcome page";
  for (const FrameEval& f : framed) {
    if (f.url == api + "/api-explorer") EXPECT_NE(f.value, "explorer") << "a frame showed the API explorer";
  }
  (*window)->close();
}

}  // namespace
}  // namespace td::webview
