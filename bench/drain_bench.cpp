// One poll of the DOM-event drain over every frame of a workbench page with 2, 8 and 20 chat web
// views: the median with every queue empty (the usual poll) and with 10 events queued in each
// frame, handed to the intake (whose censuses run nothing here). A plain harness; needs
// a display (run it under xvfb-run).
//
//   bench_drain [rounds]

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/event_drain.h"
#include "base/clock.h"
#include "base/port_config.h"
#include "core/ai/thread_cache.h"
#include "page_server.h"
#include "page_shell.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "support/installed_frame_bus.h"

namespace {

using td::bench::median;
using td::bench::run_pumping;
using td::bench::timed_ms;

// The workbench with `?frames=N` chat web views, and the chat page.
std::string drain_page(const std::string& head, std::uint16_t port) {
  if (head.starts_with("GET /stable-")) return "<!doctype html><title>Claude Code</title><div contenteditable=true></div>";
  const int frames = std::atoi(head.c_str() + head.find("frames=") + 7);
  std::string body = "<!doctype html><body><div class=monaco-workbench><div class=\"editor-group-container active\"></div>";
  for (int i = 0; i < frames; ++i) {
    body += fmt::format("<iframe style=\"width:30px;height:30px\" src=\"http://localhost:{}/stable-1/index.html?id={:08x}\">"
                        "</iframe>",
                        port, i + 1);
  }
  return body + "</div>";
}


constexpr const char* kQueueTen = R"((function () {
  var q = window.__tdAiEvents || (window.__tdAiEvents = []);
  for (var i = 0; i < 10; i++) q.push({event: 'composer_focus', label: 'bench ' + i, ts: Date.now()});
  return 'ok';
})())";

}  // namespace

int main(int argc, char** argv) {
  const auto started = td::bench::start_page_shell("bench_drain", argc, argv, 15);
  if (!started) return 1;
  const int rounds = started->rounds;
  const std::filesystem::path dir = started->dir;
  auto& shell = td::shell::Shell::instance();
  td::bench::PageServer server(drain_page);
  td::base::PortConfig ports = td::base::get_runtime_ports();
  ports.code_server = server.port();
  td::base::set_runtime_ports(ports);
  // The censuses the intake starts run nothing: its refresh source answers that it could not. Never
  // destroyed, as the program's: a census task it started may still wait when main returns.
  auto no_census = []() -> boost::asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", false}, {"error", "not in this bench"}};
  };
  auto& intake = *new td::ai::DomIntake(
      {.clock = td::base::system_clock(),
       .cache = td::ai::process_thread_cache(),
       .refresh = td::ai::CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = no_census, .census_with_intent = no_census}});

  std::printf("one drain poll over every frame, median of %d rounds:\n", rounds);
  std::printf("  chat views  frames   empty ms   10 queued/frame ms   events\n");
  for (int views : {2, 8, 20}) {
    td::shell::WindowOptions window_options;
    window_options.label = fmt::format("bench-{}", views);
    window_options.url = "about:blank";
    window_options.inner_size = {1200, 700};
    auto window = shell.create_window(window_options);
    if (!window) return 1;
    td::bench::page_bus().attach((*window)->web_view());
    (*window)->load_url(fmt::format("http://127.0.0.1:{}/?frames={}", server.port(), views));
    const std::size_t frames = static_cast<std::size_t>(views) + 1;
    while (run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "location.href", {}, 2)).size() < frames) {
    }
    (void)run_pumping(td::ai::ai_threads_drain_poll(td::test::installed_frame_bus(), intake));  // warm
    std::vector<double> empty, queued;
    std::size_t handed = 0;
    for (int i = 0; i < rounds; ++i) {
      empty.push_back(timed_ms([&] { (void)run_pumping(td::ai::ai_threads_drain_poll(td::test::installed_frame_bus(), intake)); }));
      (void)run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), kQueueTen, {}, 5));
      queued.push_back(timed_ms([&] { handed = run_pumping(td::ai::ai_threads_drain_poll(td::test::installed_frame_bus(), intake)); }));
    }
    std::printf("  %10d  %6zu  %9.1f  %19.1f  %7zu\n", views, frames, median(empty), median(queued), handed);
    (*window)->destroy();
    const auto quiet = std::chrono::steady_clock::now() + started->timing.live + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < quiet) g_main_context_iteration(nullptr, FALSE);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
