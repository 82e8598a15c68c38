// The layout API's page bridges and shared-workspace apply on the reverse proxy, over loopback.
//
//   Bridged PATCH: PATCH .../current/screenshot answered by the editor page fixture (a real web
//   view on the shell's own origin, tests/fixtures/editor-page) against GET .../current/probe in
//   the same run: the median of each and their ratio.
//   Apply: POST .../current/apply of a 20-tab manifest with the page connected: median and p99.
//
// Usage: bench_layout_bridge [rounds, default 200]. Run under xvfb-run, on an optimised build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "net/io_threads.h"
#include "proxy/raw_http.h"
#include "proxy/server/proxy_server.h"
#include "shell/asset_table.h"
#include "shell/origins.h"
#include "shell/window.h"
#include "webview/webview_test_support.h"

namespace td::test {
const shell::AssetTable& editor_page_assets();
}  // namespace td::test

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kApi = "/api/workspaces/editor/user/workspace/current";

// A manifest of the editor and 19 web views in four panes.
json twenty_tab_manifest() {
  auto pane = [](int p, bool with_editor) {
    json tabs = json::array();
    if (with_editor) tabs.push_back({{"panel", "editor"}});
    for (int t = 0; t < (with_editor ? 4 : 5); ++t) {
      tabs.push_back({{"panel", "webview"}, {"url", fmt::format("https://docs.example/{}/{}", p, t)}});
    }
    return json{{"type", "leaf"}, {"tabs", tabs}};
  };
  auto split = [](json first, json second) {
    return json{{"type", "split"}, {"direction", "horizontal"}, {"ratio", 0.5}, {"first", std::move(first)},
                {"second", std::move(second)}};
  };
  return {{"workspace", {{"workspace_manifest", "1.0"}, {"name", "Twenty"},
                         {"root", split(split(pane(0, true), pane(1, false)), split(pane(2, false), pane(3, false)))}}}};
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// The time of one call, each on a connection of its own; made on a thread of its own while the main
// loop turns (the page answers on it).
double timed_us(std::uint16_t port, const std::string& method, const std::string& target,
                const std::optional<std::string>& body, int want) {
  const auto start = Clock::now();
  const auto reply = td::test::raw_call(port, method, target, body);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (reply.status != want) std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), target.c_str(), reply.status, reply.body.c_str());
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!td::test::start_shell(&td::test::editor_page_assets())) {
    std::fprintf(stderr, "bench_layout_bridge needs a display (run it under xvfb-run)\n");
    return 1;
  }
  td::net::IoThreads threads(4);
  std::promise<std::uint16_t> bound;
  boost::asio::co_spawn(threads.context(),
                        td::proxy::start_proxy_server(0, [&bound](std::uint16_t p) { bound.set_value(p); }),
                        boost::asio::detached);
  const std::uint16_t port = bound.get_future().get();
  td::base::PortConfig ports = td::base::get_runtime_ports();
  ports.proxy = port;
  td::base::set_runtime_ports(ports);

  td::shell::WindowOptions options;
  options.label = "td";
  options.url = td::shell::app_url("/index.html?port=" + std::to_string(port));
  options.title = "td";
  auto window = td::shell::Shell::instance().create_window(options);
  if (!window) return 1;
  const bool connected = td::test::pump_until([&] {
    return td::test::raw_call(port, "GET", kApi + "/probe").json().value("sse_connections", 0) > 0;
  });
  if (!connected) {
    std::fprintf(stderr, "the editor page did not connect\n");
    return 1;
  }
  const json layout = {{"root", {{"type", "leaf"}, {"id", "vs"}, {"activeTabIndex", 0},
                                 {"tabs", {{{"id", "code"}, {"panelType", "velk/a1b2c3d4-eeee-4000-a000-00000000000e"}}}}}}};
  td::test::raw_call(port, "PUT", kApi, layout.dump());

  std::vector<double> probe, bridged, apply;
  const std::string manifest = twenty_tab_manifest().dump();
  auto measure = std::async(std::launch::async, [&] {
    for (int i = 0; i < rounds; ++i) {
      probe.push_back(timed_us(port, "GET", kApi + "/probe", std::nullopt, 200));
      bridged.push_back(timed_us(port, "PATCH", kApi + "/screenshot", std::string(R"({"scope": "full"})"), 200));
      apply.push_back(timed_us(port, "POST", kApi + "/apply", manifest, 200));
    }
  });
  td::test::pump_until([&] { return measure.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                       std::chrono::seconds(600));
  measure.get();
  const double probe_median = percentile(probe, 0.5);
  const double bridged_median = percentile(bridged, 0.5);
  std::printf("rounds %d\n", rounds);
  std::printf("GET /probe            median %8.0f us  p99 %8.0f us\n", probe_median, percentile(probe, 0.99));
  std::printf("PATCH /screenshot     median %8.0f us  p99 %8.0f us  (page-answered bridge)\n", bridged_median,
              percentile(bridged, 0.99));
  std::printf("bridge / probe median ratio %.2f\n", probe_median > 0 ? bridged_median / probe_median : 0.0);
  std::printf("POST /apply (20 tabs) median %8.0f us  p99 %8.0f us\n", percentile(apply, 0.5), percentile(apply, 0.99));
  window.value()->destroy();
  threads.stop();
  return 0;
}
