// What the control API's screenshot costs: the whole window and a selector's crop, each against
// the plain main-window capture into a file taken in the same run. The whole-window screenshot
// adds the header read and the log line; the crop adds a shell-page evaluation, a PNG decode, the
// cut and a re-encode.
//
// Run under a display:  xvfb-run -a build-rel/bench/bench_screenshot [rounds]  (default 20).

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "diagnostics/ops/screenshot.h"
#include "page_server.h"
#include "page_shell.h"
#include "shell/shell.h"
#include "webview/capture/window_capture.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"

namespace {

using td::bench::median;
using td::bench::run_pumping;
using td::bench::timed_ms;

// The shell page is the frame whose address names the pages' host; the path carries it.
std::string box_page(const std::string&, std::uint16_t) {
  return "<!doctype html><body style=\"margin:0;background:#2e8b57\"><div id=box style=\"position:absolute;left:40px;"
         "top:30px;width:320px;height:200px;background:#fff\"></div></body>";
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = td::bench::start_page_shell("bench_screenshot", argc, argv, 20);
  if (!started) return 1;
  const int rounds = started->rounds;
  td::bench::PageServer server(box_page);
  td::shell::WindowOptions options;
  options.label = "td";
  options.url = fmt::format("http://127.0.0.1:{}/tessaren-app.localhost/box.html", server.port());
  options.inner_size = {1280, 720};
  options.visible = true;
  td::shell::Shell::instance().add_plugin(td::webview::full_permissions_plugin(td::bench::page_bus(), td::base::system_clock()));
  auto window = td::shell::Shell::instance().create_window(options);
  if (!window) return 1;
  td::bench::page_bus().attach((*window)->web_view());
  const nlohmann::json crop{{"target", "full"}, {"selector", "#box"}, {"name", "bench-crop"}};
  // Until the page has painted and its box is found.
  const auto width = [](const td::diagnostics::ScreenshotTaken& taken) { return taken ? taken->value("width", 0) : 0; };
  while (width(run_pumping(td::diagnostics::screenshot_capture(td::bench::page_bus().evaluator(), crop))) != 320) {
  }
  const std::filesystem::path plain = td::base::dirs_path("shots") / "bench-plain.png";
  std::vector<double> direct, whole, cropped;
  for (int i = 0; i < rounds; ++i) {
    direct.push_back(timed_ms([&] { (void)run_pumping(td::webview::capture_window_png("full", plain)); }));
    whole.push_back(timed_ms([] {
      (void)run_pumping(td::diagnostics::screenshot_capture(td::bench::page_bus().evaluator(), nlohmann::json{{"target", "full"}, {"name", "bench-whole"}}));
    }));
    cropped.push_back(timed_ms([&] { (void)run_pumping(td::diagnostics::screenshot_capture(td::bench::page_bus().evaluator(), crop)); }));
  }
  const double base = median(direct);
  std::printf("screenshot of a 1280x720 window, median of %d rounds:\n", rounds);
  std::printf("  window capture into a file   %7.1f ms\n", base);
  std::printf("  screenshot, whole window     %7.1f ms  (x%.2f)\n", median(whole), median(whole) / base);
  std::printf("  screenshot, cropped          %7.1f ms  (x%.2f)\n", median(cropped), median(cropped) / base);
  (*window)->destroy();
  std::filesystem::remove_all(started->dir);
  return 0;
}
