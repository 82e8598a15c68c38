// POST /ai-threads/hook-event beside GET /health on the real control server with this build's
// route table (a plain harness, run on demand; build with -DCMAKE_BUILD_TYPE=RelWithDebInfo):
//
//   bench_hook_event [posts]
//       times `posts` (default 1000) hook events, each a fresh request through the HTTP client,
//       cycling a session through SessionStart, UserPromptSubmit and Stop, then as many
//       GET /health; prints p50 and p99 of both and the ratio of the p99s.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/jobs/hook_event_routes.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "control_bench.h"
#include "net/http_client.h"
#include "private_appdata.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
  std::ranges::sort(samples);
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

std::vector<double> time_requests(int count, const std::function<td::net::HttpRequest(int)>& make) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const td::net::HttpRequest request = make(i);
    const auto start = Clock::now();
    const auto answer = td::net::fetch(request);
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(took);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 1000;
  const td::bench::PrivateAppdata appdata;
  // The program's intake, on the program's clock and census (parked AI Threads starts none).
  // No delivery types here, so its lock stays free.
  static auto* const delivery_lock = new td::base::AsyncMutex;
  static auto* const jobs = new td::base::Guarded<td::ai::JobTable>{.value = td::ai::JobTable(td::ai::process_shared_stores(), td::ai::ThreadStoreFiles{td::base::config_dir()})};
  static auto* const telemetry = new td::telemetry::Sender(td::base::system_clock());
  // Parked, the program's census answers its refusal; here that answer is all a refresh could get.
  const td::ai::CensusRun parked{.run = [](td::ai::CensusContext, td::ai::CensusLimits) -> boost::asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", false}, {"error", td::ai::kCensusRefused}};
  }};
  static auto* const hook_events = new td::ai::HookEvents({.clock = td::base::system_clock(),
                                                           .jobs = *jobs,
                                                           .delivery_lock = *delivery_lock,
                                                           .telemetry = *telemetry,
                                                           .cache = td::ai::process_thread_cache(),
                                                           .refresh = td::ai::census_refresh_of(parked, td::ai::process_thread_cache())});
  td::ai::install_prompt_jobs(*hook_events);
  auto server = td::bench::start_control();
  const auto port = server->wait_bound().value_or(0);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  static constexpr const char* kHooks[] = {"SessionStart", "UserPromptSubmit", "Stop"};
  const auto hooks = time_requests(posts, [&](int i) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = base + "/ai-threads/hook-event";
    request.headers.add("Content-Type", "application/json");
    const nlohmann::json payload = {{"session_id", fmt::format("bench-{}", i / 3)}, {"source", "startup"}};
    request.body = nlohmann::json{{"ai", "claude"}, {"hook", kHooks[i % 3]}, {"payload", payload.dump()}}.dump();
    return request;
  });
  const auto health = time_requests(posts, [&](int) {
    td::net::HttpRequest request;
    request.url = base + "/health";
    return request;
  });
  const double hook_p99 = percentile(hooks, 0.99);
  const double health_p99 = percentile(health, 0.99);
  std::printf("hook-event: p50 %.3f ms, p99 %.3f ms (%d posts)\n", percentile(hooks, 0.5), hook_p99, posts);
  std::printf("GET /health: p50 %.3f ms, p99 %.3f ms\n", percentile(health, 0.5), health_p99);
  std::printf("p99 ratio hook-event / health: %.2f\n", hook_p99 / health_p99);
  return 0;
}
