// The UI command bus's round trip beside GET /health, on the real control server with this
// build's route table (build with -DCMAKE_BUILD_TYPE=RelWithDebInfo, run on demand):
//
//   bench_ui_bus [samples]
//
// A stand-in main page answers every "tessaren-ui-command" at once with POST /ui/_result from a
// thread of its own, so an invocation costs two requests and the relay between them. Prints the
// median and the 99th percentile of each (default 500 samples) and their ratios.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/ui_command_bus.h"
#include "control_bench.h"
#include "net/http_client.h"
#include "private_appdata.h"
#include "shell/app_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t g_port = 0;

void post(const std::string& path, const std::string& body) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", g_port, path);
  request.body = body;
  request.headers.add("Content-Type", "application/json");
  (void)td::net::fetch(request);
}

// The main page: answers each UI command on another thread, as the page does over HTTP.
class AnsweringPage final : public td::shell::AppShell {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != "tessaren-ui-command") return;
    const std::string body = nlohmann::json{{"ok", true}, {"request_id", payload["request_id"]}, {"value", 1}}.dump();
    std::thread([body] { post("/ui/_result", body); }).detach();
  }
  void emit_to(std::string_view, std::string_view event, const nlohmann::json& payload) override { emit(event, payload); }
  void eval(std::string_view, std::string, EvalCallback done) override { done(nlohmann::json()); }
  Result show_window(std::string_view) override { return {}; }
  Result focus_window(std::string_view) override { return {}; }
  Result attend_window(std::string_view) override { return {}; }
  Result close_window(std::string_view) override { return {}; }
  std::vector<std::string> window_labels() override { return {"td"}; }
  std::expected<std::string, std::string> window_title(std::string_view) override { return std::string(); }
  void restart() override {}
  void exit(int) override {}

 protected:
  void run_window_job(std::function<void()> job) override { job(); }
};

std::pair<double, double> median_p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

template <class Fn>
std::vector<double> timed(int samples, Fn fn) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    fn();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const td::bench::PrivateAppdata appdata;
  td::control::install_ui_command_bus_routes();
  auto server = td::bench::start_control(0, std::make_shared<AnsweringPage>());
  g_port = server->wait_bound().value_or(0);
  const std::string base = fmt::format("http://127.0.0.1:{}", g_port);
  auto health = timed(samples, [&] {
    td::net::HttpRequest request;
    request.url = base + "/health";
    (void)td::net::fetch(request);
  });
  auto invoke = timed(samples, [&] { post("/ui/invoke", R"({"id": "bench.noop", "timeout_ms": 5000})"); });
  const auto [health_median, health_p99] = median_p99(health);
  const auto [invoke_median, invoke_p99] = median_p99(invoke);
  std::printf("GET /health        median %.3f ms  p99 %.3f ms\n", health_median, health_p99);
  std::printf("POST /ui/invoke    median %.3f ms  p99 %.3f ms\n", invoke_median, invoke_p99);
  std::printf("invoke / health    median %.2fx  p99 %.2fx\n", invoke_median / health_median, invoke_p99 / health_p99);
  return 0;
}
