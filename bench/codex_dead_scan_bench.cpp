// The Codex boot repair's dead-page scan (its page script in every chat frame, with the visibility
// pass) on a workbench with 10 Codex tabs, 3 of them showing Codex's start-up error, beside one
// trivial evaluation in every frame of the same page: the median of each. A plain harness; needs
// a display (run it under xvfb-run).
//
//   bench_codex_dead_scan [rounds]

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/scripts.h"
#include "ai/pages/chat_contexts.h"
#include "base/port_config.h"
#include "page_server.h"
#include "page_shell.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "support/installed_frame_bus.h"

namespace {

using td::bench::closed_port;
using td::bench::median;
using td::bench::run_pumping;
using td::bench::timed_ms;

constexpr int kTabs = 10;
constexpr int kDead = 3;

std::string uuid(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i + 1, i + 1); }

std::string page(const std::string& head, std::uint16_t port) {
  if (head.starts_with("GET /stable-")) {
    const bool dead = head.find("dead=1") != std::string::npos;
    return fmt::format("<!doctype html><body><div>{}</div></body>",
                       dead ? "Codex could not start. Reload the window." : "Ask Codex anything");
  }
  std::string tabs, overlays;
  for (int i = 0; i < kTabs; ++i) {
    tabs += fmt::format("<div class=\"tab{}\" data-resource-name=\"webview-panel/webview-codex-{}\"><div class=tab-label>"
                        "<span class=label-name>Codex {}</span></div></div>",
                        i == 0 ? " active" : "", i, i);
    overlays += fmt::format(
        "<div class=webview-overlay-content id=\"{}\" style=\"position:absolute;left:{}px;top:60px;width:40px;"
        "height:40px\"><iframe style=\"width:40px;height:40px;border:0\" "
        "src=\"http://localhost:{}/stable-1/index.html?id={}&dead={}\"></iframe></div>",
        uuid(i), 10 + i * 50, port, uuid(i), i < kDead ? 1 : 0);
  }
  return fmt::format(
      "<!doctype html><body style=margin:0><div class=monaco-workbench>"
      "<div class=\"editor-group-container active\" style=\"position:absolute;left:0;width:600px;height:500px\">{}</div>"
      "{}</div>",
      tabs, overlays);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = td::bench::start_page_shell("bench_codex_dead_scan", argc, argv, 9);
  if (!started) return 1;
  const int rounds = started->rounds;
  const std::filesystem::path dir = started->dir;
  auto& shell = td::shell::Shell::instance();
  td::bench::PageServer server(page);
  td::base::PortConfig ports = td::base::get_runtime_ports();
  ports.code_server = server.port();
  ports.control = closed_port();
  td::base::set_runtime_ports(ports);

  td::shell::WindowOptions window_options;
  window_options.label = "bench-codex";
  window_options.url = "about:blank";
  window_options.inner_size = {1200, 700};
  auto window = shell.create_window(window_options);
  if (!window) return 1;
  td::bench::page_bus().attach((*window)->web_view());
  (*window)->load_url(fmt::format("http://127.0.0.1:{}/", server.port()));
  while (run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "location.href", {}, 2)).size() < kTabs + 1) {
  }
  const std::string script(td::ai::codex_dead_page_script());
  const td::webview::FrameBus frames = td::bench::page_bus().evaluator();
  (void)run_pumping(td::ai::ai_threads_collect_contexts(frames, {}, script));  // warm
  std::vector<double> scan, trivial;
  std::size_t dead = 0;
  for (int i = 0; i < rounds; ++i) {
    scan.push_back(timed_ms([&] { dead = run_pumping(td::ai::ai_threads_collect_contexts(frames, {}, script)).size(); }));
    trivial.push_back(timed_ms([] { (void)run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "1", {}, 20)); }));
  }
  std::printf("dead-page scan over %d Codex tabs (%zu dead pages found), median of %d rounds: %.1f ms; "
              "one trivial all-frame evaluation: %.1f ms\n",
              kTabs, dead, rounds, median(scan), median(trivial));
  (*window)->destroy();
  std::filesystem::remove_all(dir);
  return 0;
}
