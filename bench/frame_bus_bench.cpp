// Round trip of a trivial evaluation over the frame bus in a real web view: in one frame, and
// in every frame of a page with 36 iframes. Needs a display (run under xvfb-run).

#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "page_server.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "support/installed_frame_bus.h"

namespace {

constexpr int kIframes = 36;

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool p(2);
  return p;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(pool(), std::move(task), boost::asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return future.get();
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

// The page with its frames, and each frame.
std::string frames_page(const std::string& head, std::uint16_t) {
  if (!head.starts_with("GET /top.html")) return "<!doctype html><p>child</p>";
  std::string frames;
  for (int i = 0; i < kIframes; ++i) frames += fmt::format("<iframe src=\"/child.html?{}\"></iframe>", i);
  return "<!doctype html><html><body><h1>bench</h1>" + frames + "</body></html>";
}

std::int64_t g_top_ctx = 0;

void BM_EvalOneFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto answers = run(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "1", {g_top_ctx}, 5));
    if (answers.size() != 1) state.SkipWithError("the frame did not answer");
  }
}
BENCHMARK(BM_EvalOneFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EvalAllFrames(benchmark::State& state) {
  for (auto _ : state) {
    auto answers = run(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "1", {}, 5));
    if (answers.size() != kIframes + 1) state.SkipWithError("not every frame answered");
  }
  state.counters["frames"] = kIframes + 1;
}
BENCHMARK(BM_EvalAllFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "bench_frame_bus needs a display (run it under xvfb-run)\n");
    return 1;
  }
  char pattern[] = "/tmp/td-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) return 1;
  ::setenv("TD_LOG_PATH", (std::filesystem::path(dir) / "bench.log").c_str(), 1);
  td::webview::FrameBusOptions timing;
  timing.live = std::chrono::milliseconds(3000);
  timing.park_release = std::chrono::milliseconds(1000);
  timing.tick = std::chrono::milliseconds(250);
  // Never destroyed: the benchmark's web views ride on it until the process ends.
  auto& bus = *new td::webview::FrameBusHost(timing);
  td::test::frame_bus_slot().install(bus.evaluator());
  auto& shell = td::shell::Shell::instance();
  td::shell::ShellOptions options;
  options.data_dir = std::filesystem::path(dir) / "data";
  options.cache_dir = std::filesystem::path(dir) / "cache";
  if (!shell.init(options)) return 1;
  shell.add_plugin(td::webview::full_permissions_plugin(bus, td::base::system_clock()));
  td::bench::PageServer server(frames_page);
  td::shell::WindowOptions window;
  window.label = "bench";
  window.url = fmt::format("http://127.0.0.1:{}/top.html", server.port());
  if (!shell.create_window(window)) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "1", {}, 2)).size() != kIframes + 1) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the frames never came up\n");
      return 1;
    }
  }
  pump_for(std::chrono::milliseconds(3500));  // replaced documents' agents expire
  for (const auto& a : run(td::webview::frame_bus_eval_all(td::test::installed_frame_bus(), "window === window.top ? 'top' : ''", {}, 5))) {
    if (a.value == "top") g_top_ctx = a.ctx;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
