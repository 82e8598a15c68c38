// POST /ai-threads/run-prompt by session id into an open Claude thread on the editor rig, with the
// thread alone and beside five other agents' tabs (one Claude tab only, so the title names it): p50 and p95 of 20 deliveries, from the request to
// the "delivered" answer (binding, typing, the arrival proof's polls). Each answer must be
// "delivered" and confirmed; a failed one is reported and not timed. A plain harness: needs a
// display (run under xvfb-run) and the code-server package.
//
//   bench_run_prompt [runs=20]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/jobs/run_prompt_routes.h"
#include "core/workspace/exec/editor_wake.h"
#include "ai/inject/delivery.h"
#include "ai/inject/evidence.h"
#include "core/ai/job_state/sid_delivery.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "ai/no_verdicts.h"
#include "rig/editor_rig.h"
#include "webview/webview_test_support.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * double(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// The tab id of the first Claude row of a census, once one shows.
std::string claude_tab(td::test::EditorRig& rig) {
  std::string tid;
  rig.wait_until(
      [&] {
        auto future = boost::asio::co_spawn(td::base::task_executor(), td::test::slot_census({.intent = true}),
                                            boost::asio::use_future);
        rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
        const json census = future.get();
        for (const json& group : census.value("groups", json::array())) {
          for (const json& row : group.value("threads", json::array())) {
            if (row.value("type", "") == "claude" && row.value("tid", json()).is_string()) {
              tid = row["tid"].get<std::string>();
              return true;
            }
          }
        }
        return false;
      },
      60s, 500ms);
  return tid;
}

json run_prompt(td::test::EditorRig& rig, td::test::DispatchHarness& harness, const json& body) {
  auto future = std::async(std::launch::async, [&] { return harness.post("/ai-threads/run-prompt", body.dump()); });
  rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 180s, 1ms);
  return future.get().json();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  td::ai::ai_threads_activate();
  // The typing as the program makes it: the machine's clock, the program's census and pauses.
  // Never destroyed, as in the program: a detached job may still reach it while the process ends.
  // The benchmark's own table of prompt jobs; never destroyed, like the delivery that moves them.
  static auto& jobs = *new td::base::Guarded<td::ai::JobTable>{.value = td::ai::JobTable(td::ai::process_shared_stores(), td::ai::ThreadStoreFiles{td::base::config_dir()})};
  static auto& delivery = *new td::ai::Delivery({.clock = td::base::system_clock(), .frames = td::test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(),
       .jobs = jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()});
  static td::ai::RunPromptRoutes routes{.delivery = delivery, .wake_editor = td::workspace::wake_editor_for_work};
  td::ai::install_run_prompt_routes(routes);
  td::test::DispatchHarness harness;

  const std::vector<std::pair<const char*, int>> layouts[] = {
      {},
      {{"codex", 0}, {"kimi", 0}, {"antigravity", 1}, {"codex", 1}, {"kimi", 1}},
  };
  for (const auto& others : layouts) {
    if (auto reset = rig.reset(); !reset) {
      fmt::print(stderr, "reset: {}\n", reset.error());
      return 1;
    }
    // A title of its own per layout: a transcript the last layout left in the rig's HOME with the
    // same title would make the first prompt look for that conversation in the fresh tab.
    const std::string title = fmt::format("Fix parser {}", others.size() + 1);
    rig.set_agent_state("claude", {{"echo", true}, {"title", title}, {"ai_title", title}});
    if (auto row = rig.open_agent("claude", 0); !row) {
      fmt::print(stderr, "open claude: {}\n", row.error());
      return 1;
    }
    const std::string tid = claude_tab(rig);
    for (auto [kind, group] : others) {
      if (auto row = rig.open_agent(kind, group); !row) {
        fmt::print(stderr, "open {}: {}\n", kind, row.error());
        return 1;
      }
    }
    // The first prompt, by tab id, starts the conversation whose session the timed runs address.
    const json first = run_prompt(rig, harness, {{"prompt", "Start of the benchmark conversation"}, {"tid", tid}});
    const std::vector<std::string> sids =
        first.contains("delivered_to") ? td::ai::delivered_to_sids(first["delivered_to"]) : std::vector<std::string>{};
    if (sids.size() != 1) {
      fmt::print(stderr, "the first prompt started no single conversation: {}\n", first.dump());
      return 1;
    }
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
      const json body = {{"prompt", fmt::format("Prompt number {} by session, please acknowledge", i + 1)},
                         {"sid", sids[0]}};
      const auto start = Clock::now();
      const json answer = run_prompt(rig, harness, body);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (answer.value("state", "") != "delivered" || answer.value("confirmed", json()) != json(true)) {
        ++failed;
        fmt::print(stderr, "run {}: {}\n", i + 1, answer.dump());
        continue;
      }
      times.push_back(ms);
    }
    if (!times.empty()) {
      fmt::print("by sid to \"delivered\", {} agent tab{:<2} n={:<3} p50 {:6.0f} ms  p95 {:6.0f} ms\n", others.size() + 1,
                 others.empty() ? "" : "s", times.size(), percentile(times, 0.5), percentile(times, 0.95));
    }
    if (failed > 0) fmt::print("  {} of {} deliveries failed\n", failed, runs);
    std::fflush(stdout);
  }
  if (auto r = rig.stop(); !r) {
    fmt::print(stderr, "stop: {}\n", r.error());
    return 1;
  }
  return 0;
}
