// One AI-thread census on a workbench page with 2, 8 and 20 AI tabs (each with its chat web
// view), beside one trivial evaluation in every frame of the same page and beside the census
// sweeper's look at the tab strip: the median of each and their ratios. The editor extension is
// absent (its port is closed), as on a workspace whose extension has not started, and the
// census's workspace scripts fail at once, so its figure is the page work alone. A plain harness;
// needs a display (run it under xvfb-run).
//
//   bench_census [rounds]

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/mirror/sweeper.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/port_config.h"
#include "core/workspace/exec/extension_settings.h"
#include "page_server.h"
#include "page_shell.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "ai/installed_session_scripts.h"

namespace {

using td::bench::closed_port;
using td::bench::median;
using td::bench::run_pumping;
using td::bench::timed_ms;

std::string uuid(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i + 1, i + 1); }

// The workbench with `tabs` Claude tabs split over two groups, each with a chat web view over
// its group, and the chat page.
std::string census_page(const std::string& head, std::uint16_t port) {
  if (head.starts_with("GET /stable-")) {
    return "<!doctype html><title>Claude Code</title><div role=textbox aria-label=\"Message input\" contenteditable=true "
           "style=\"width:200px;height:30px\"></div><button class=sendButton_a>S</button>";
  }
  const int tabs = std::atoi(head.c_str() + head.find("tabs=") + 5);
  std::string groups[2], overlays;
  for (int i = 0; i < tabs; ++i) {
    const int g = i % 2;
    groups[g] += fmt::format("<div class=\"tab{}\" data-resource-name=\"webview-panel/webview-claude-{}\"><div class=tab-label>"
                             "<span class=label-name>Claude {}</span></div></div>",
                             i < 2 ? " active" : "", i, i);
    overlays += fmt::format(
        "<div class=webview-overlay-content id=\"{}\" style=\"position:absolute;left:{}px;top:{}px;width:30px;height:30px\">"
        "<iframe style=\"width:30px;height:30px;border:0\" src=\"http://localhost:{}/stable-1/index.html?id={}\"></iframe></div>",
        uuid(i), g * 610 + 10 + (i / 2) * 40 % 560, 60 + (i / 28) * 40, port, uuid(i));
  }
  return fmt::format(
      "<!doctype html><body style=margin:0><div class=monaco-workbench>"
      "<div class=\"editor-group-container active\" style=\"position:absolute;left:0;width:600px;height:500px\">{}</div>"
      "<div class=editor-group-container style=\"position:absolute;left:610px;width:500px;height:500px\">{}</div>{}</div>",
      groups[0], groups[1], overlays);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = td::bench::start_page_shell("bench_census", argc, argv, 9);
  if (!started) return 1;
  const int rounds = started->rounds;
  const std::filesystem::path dir = started->dir;
  auto& shell = td::shell::Shell::instance();
  td::bench::PageServer server(census_page);
  td::base::PortConfig ports = td::base::get_runtime_ports();
  ports.code_server = server.port();
  ports.control = closed_port();  // the last resort of the tab-strip search finds nothing
  td::base::set_runtime_ports(ports);
  td::workspace::ExtensionSettings ext;
  ext.candidates = {closed_port()};
  ext.port_files = {};
  td::workspace::extension_settings().install(ext);

  td::ai::SessionScriptRunner no_workspace;
  no_workspace.exec = [](const std::string&) -> td::workspace::ExecResult {
    return std::unexpected(std::string("no workspace"));
  };
  no_workspace.exec_streamed = [](const std::string&, std::chrono::milliseconds) -> td::workspace::ExecResult {
    return std::unexpected(std::string("no workspace"));
  };
  td::ai::testing::session_script_slot().install(std::move(no_workspace));

  std::printf("census vs one trivial all-frame evaluation and vs the sweep probe, median of %d rounds:\n", rounds);
  std::printf("  AI tabs  frames   census ms   trivial ms   ratio   sweep ms   census/sweep\n");
  for (int tabs : {2, 8, 20}) {
    td::shell::WindowOptions window_options;
    window_options.label = fmt::format("bench-{}", tabs);
    window_options.url = "about:blank";
    window_options.inner_size = {1200, 700};
    auto window = shell.create_window(window_options);
    if (!window) return 1;
    td::bench::page_bus().attach((*window)->web_view());
    (*window)->load_url(fmt::format("http://127.0.0.1:{}/?tabs={}", server.port(), tabs));
    const std::size_t frames = static_cast<std::size_t>(tabs) + 1;
    while (run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "location.href", {}, 2)).size() < frames) {
    }
    std::vector<double> census, trivial, sweep;
    (void)run_pumping(td::test::slot_census({.intent = true}));  // warm
    for (int i = 0; i < rounds; ++i) {
      census.push_back(timed_ms([] {
        const auto record = run_pumping(td::test::slot_census({.intent = true}));
        if (!record.value("ok", false)) std::fprintf(stderr, "census failed: %s\n", record.dump().c_str());
      }));
      trivial.push_back(timed_ms([] { (void)run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "1", {}, 20)); }));
      sweep.push_back(timed_ms([] {
        const td::webview::FrameBus frames = *td::test::frame_bus_slot().get();
        if (run_pumping(td::ai::ai_threads_sweep_probe(td::base::system_clock(), frames)).empty()) {
          std::fprintf(stderr, "the sweep probe got no answer\n");
        }
      }));
    }
    std::printf("  %7d  %6zu  %10.1f  %11.1f  %6.2f  %9.1f  %13.2f\n", tabs, frames, median(census), median(trivial),
                median(census) / std::max(0.001, median(trivial)), median(sweep),
                median(census) / std::max(0.001, median(sweep)));
    (*window)->destroy();
    // The closed window's frames fall silent before the next page.
    const auto quiet = std::chrono::steady_clock::now() + started->timing.live + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < quiet) g_main_context_iteration(nullptr, FALSE);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
