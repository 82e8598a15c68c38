// Load to first poll: how long a page with 30 iframes takes from the window's creation until
// every frame's agent has been heard on the frame bus, with every page script that rides on the
// bus installed and with the agent alone. A plain harness; needs a display (run under xvfb-run).
//
//   bench_page_scripts [rounds]

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "page_server.h"
#include "page_shell.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "support/installed_frame_bus.h"

namespace {

using td::bench::median;
using td::bench::run_pumping;

constexpr int kIframes = 30;

// The page and its frames, each carrying the round's query so rounds never mix.
std::string round_page(const std::string& head, std::uint16_t) {
  if (!head.starts_with("GET /top.html?")) return "<!doctype html><p>child</p>";
  const std::string query = head.substr(14, head.find(' ', 14) - 14);
  std::string body = "<!doctype html><html><body><h1>bench</h1>";
  for (int i = 0; i < kIframes; ++i) body += fmt::format("<iframe src=\"/child.html?{}&i={}\"></iframe>", query, i);
  return body + "</body></html>";
}

// Milliseconds from the window's creation until all 31 frames of the round answered.
double one_round(const td::bench::PageServer& server, int round, td::webview::AttachScope scope) {
  auto& shell = td::shell::Shell::instance();
  const std::string token = fmt::format("r={}", round);
  const auto start = std::chrono::steady_clock::now();
  td::shell::WindowOptions options;
  options.label = fmt::format("bench-{}", round);
  options.url = "about:blank";
  auto window = shell.create_window(options);
  if (!window) return -1;
  td::bench::page_bus().attach((*window)->web_view(), scope);
  (*window)->load_url(fmt::format("http://127.0.0.1:{}/top.html?{}", server.port(), token));
  const std::string probe = fmt::format("location.search.indexOf('{}') >= 0 ? 'y' : ''", token);
  const auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    const auto answers = run_pumping(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), probe, {}, 1));
    if (std::ranges::count_if(answers, [](const auto& a) { return a.value == "y"; }) == kIframes + 1) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  (*window)->destroy();
  return ms;
}


}  // namespace

int main(int argc, char** argv) {
  const auto started = td::bench::start_page_shell("bench_page_scripts", argc, argv, 9);
  if (!started) return 1;
  const int rounds = started->rounds;
  const std::filesystem::path dir = started->dir;
  td::bench::PageServer server(round_page);
  std::vector<double> all, agent;
  int round = 0;
  one_round(server, round++, td::webview::AttachScope::everything);  // warms the web process up
  for (int i = 0; i < rounds; ++i) {
    // Alternating, so that drift of the machine's load hits both alike.
    all.push_back(one_round(server, round++, td::webview::AttachScope::everything));
    agent.push_back(one_round(server, round++, td::webview::AttachScope::agent_only));
  }
  std::printf("load to first poll of %d frames, median of %d rounds:\n", kIframes + 1, rounds);
  std::printf("  every page script: %8.1f ms\n", median(all));
  std::printf("  the agent alone:   %8.1f ms\n", median(agent));
  std::filesystem::remove_all(dir);
  return 0;
}
