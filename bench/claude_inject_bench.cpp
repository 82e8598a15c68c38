// The Claude inject end to end on the editor rig, with 1 and with 6 Claude conversation tabs in one
// group: the census of every frame, the active tab's frame, the identity check, an instant write
// and the audit of every box, 20 times each; p50 and p95, and the same with the write's fixed
// settle waits (450 ms for each write strategy tried) taken out. A plain harness; needs a display
// (run under xvfb-run) and the code-server package.
//
//   bench_claude_inject [rounds=20]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_inject.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kSettleMs = 450;

template <class T>
T run(td::test::EditorRig& rig, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future);
  rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
  return future.get();
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = std::size_t(p * double(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

double settle_waits(const json& answer) {
  const std::string via = answer.value("via", "");
  if (via == "exec") return kSettleMs;
  if (via == "paste") return 2 * kSettleMs;
  return 3 * kSettleMs;  // raw, or nothing held after all three
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The write's promise outlasts the test shell's short bus clock: the program's own limit,
  // set before the rig attaches its view.
  if (td::test::start_shell()) {
    td::webview::FrameBusOptions timing = td::test::frame_bus_host().options();
    timing.settle = 45s;
    td::test::frame_bus_host().set_options(timing);
  }
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  for (const int count : {1, 6}) {
    if (auto reset = rig.reset(); !reset) {
      fmt::print(stderr, "reset: {}\n", reset.error());
      return 1;
    }
    for (int n = 0; n < count; ++n) {
      if (!rig.open_agent("claude", 0)) {
        fmt::print(stderr, "could not open Claude tab {}\n", n + 1);
        return 1;
      }
    }
    rig.wait_until([] { return false; }, 2s);
    std::vector<double> total;
    std::vector<double> working;
    int failed = 0;
    std::string via;
    for (int n = 0; n < rounds; ++n) {
      const auto start = Clock::now();
      const json answer = td::ai::answer_of(
          run(rig, td::ai::claude_inject(td::test::installed_frame_bus(), fmt::format("benchmark prompt number {}", n), false, false, 50)));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (answer.value("ok", false) != true) {
        ++failed;
        if (failed == 1) fmt::print(stderr, "refused: {}\n", answer.dump().substr(0, 300));
        continue;
      }
      via = answer.value("via", "");
      total.push_back(ms);
      working.push_back(ms - settle_waits(answer));
    }
    if (total.empty()) {
      fmt::print("{} tab(s): every inject failed\n", count);
      continue;
    }
    fmt::print("{} Claude tab(s), {} runs ({} failed), via {}: p50 {:.0f} ms, p95 {:.0f} ms; without the settle "
               "waits p50 {:.0f} ms, p95 {:.0f} ms\n",
               count, rounds, failed, via, percentile(total, 0.5), percentile(total, 0.95), percentile(working, 0.5),
               percentile(working, 0.95));
  }
  return 0;
}
