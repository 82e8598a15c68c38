// End-to-end delivery of one prompt into an existing thread on the editor rig, with 1 and with 6
// agent tabs open: by tab id (the content-targeted inject, which types through the thread's own
// chat web view first) and by session id (binding the session to its tab, then the bound inject
// into a Codex conversation opened on its address). p50 and p95 of 20 deliveries, whole and with
// the fixed waits (the delivery check's 1.5 s) taken out. Each delivery is sent and checked in the conversation; a
// failed one is reported and not timed. A plain harness: needs a display (run under xvfb-run) and
// the code-server package.
//
//   bench_delivery [runs=20]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/inject/delivery.h"
#include "ai/inject/typist.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "ai/no_verdicts.h"
#include "rig/editor_rig.h"
#include "webview/webview_test_support.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// The machine's clock, adding up the pauses of the delivery that ran to their end: a time limit
// the work beat (the census read's) is cut short and so not a fixed wait.
class CountingClock final : public td::base::Clock {
 public:
  td::base::TimePoint now() const override { return td::base::system_clock().now(); }
  td::base::WallTime wall_now() const override { return td::base::system_clock().wall_now(); }
  boost::asio::awaitable<void> sleep_for(td::base::Duration duration) override {
    co_await td::base::system_clock().sleep_for(duration);
    waited_.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  }
  bool block_for(td::base::Duration duration, std::stop_token stop = {}) override {
    return td::base::system_clock().block_for(duration, stop);
  }
  void zero() { waited_.store(0); }
  std::int64_t waited_ms() const { return waited_.load(); }

 private:
  std::atomic<std::int64_t> waited_{0};
};

template <class T>
T run(td::test::EditorRig& rig, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future);
  rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
  return future.get();
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * double(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void report(const std::string& what, const std::vector<double>& whole, const std::vector<double>& net) {
  if (whole.empty()) return;
  fmt::print("{:<28} n={:<3} p50 {:6.0f} ms  p95 {:6.0f} ms   fixed waits apart: p50 {:6.0f} ms  p95 {:6.0f} ms\n",
             what, whole.size(), percentile(whole, 0.5), percentile(whole, 0.95), percentile(net, 0.5),
             percentile(net, 0.95));
}

// The tab id of the first census row of that kind with a chat box.
std::string find_tid(td::test::EditorRig& rig, const std::string& kind) {
  std::string tid;
  rig.wait_until(
      [&] {
        const json census = run(rig, td::test::slot_census({.intent = true}));
        if (!census.contains("groups")) return false;
        for (const json& group : census["groups"]) {
          for (const json& row : group.value("threads", json::array())) {
            if (row.value("type", "") != kind || !row["tid"].is_string()) continue;
            const auto at = td::ai::census_location(census, row["tid"]);
            if (at && !at->webview_id.empty() && !at->composer.empty()) {
              tid = row["tid"];
              return true;
            }
          }
        }
        return false;
      },
      60s, 500ms);
  return tid;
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
  for (const char* kind : {"claude", "codex", "kimi"}) rig.set_agent_state(kind, {{"echo", true}});

  // The typing as the program makes it (its census and pauses) on a clock that counts the fixed
  // waits each delivery made. Never destroyed: a task of the pool may still reach it at exit.
  auto& pauses = *new CountingClock;
  // The benchmark's own table of prompt jobs; never destroyed, like the delivery that moves them.
  auto& jobs = *new td::base::Guarded<td::ai::JobTable>{.value = td::ai::JobTable(td::ai::process_shared_stores(), td::ai::ThreadStoreFiles{td::base::config_dir()})};
  auto& delivery = *new td::ai::Delivery({.clock = pauses, .frames = td::test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(),
       .jobs = jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()});

  const std::vector<std::pair<const char*, int>> layouts[] = {
      {{"claude", 0}},
      {{"claude", 0}, {"codex", 0}, {"kimi", 0}, {"claude", 1}, {"codex", 1}, {"kimi", 1}},
  };
  for (const auto& tabs : layouts) {
    if (auto reset = rig.reset(); !reset) {
      fmt::print(stderr, "reset: {}\n", reset.error());
      return 1;
    }
    for (const char* kind : {"claude", "codex", "kimi"}) rig.set_agent_state(kind, {{"echo", true}});
    for (auto [kind, group] : tabs) {
      if (auto row = rig.open_agent(kind, group); !row) {
        fmt::print(stderr, "open {}: {}\n", kind, row.error());
        return 1;
      }
    }
    const std::string tid = find_tid(rig, "claude");
    if (tid.empty()) {
      fmt::print(stderr, "no Claude chat box in the census\n");
      return 1;
    }
    std::vector<double> whole, net;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
      const std::string prompt = fmt::format("Delivery number {} of the benchmark, please acknowledge", i + 1);
      pauses.zero();
      const auto start = Clock::now();
      const json answer = run(rig, td::ai::ai_threads_inject_impl(delivery, tid, tid, prompt, true, true));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (answer.value("ok", false) != true || answer.value("delivered_in_conversation", json()) != json(true)) {
        ++failed;
        fmt::print(stderr, "run {}: {}\n", i + 1, answer.dump());
        continue;
      }
      whole.push_back(ms);
      net.push_back(ms - double(pauses.waited_ms()));
    }
    report(fmt::format("by tid, {} tab{}", tabs.size(), tabs.size() == 1 ? "" : "s"), whole, net);
    if (failed > 0) fmt::print("  {} of {} deliveries failed\n", failed, runs);
  }
  // By session id: the conversation alone, then beside five other agent tabs.
  const std::string sid = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5b";
  const std::vector<std::pair<const char*, int>> others[] = {
      {},
      {{"claude", 0}, {"kimi", 0}, {"claude", 1}, {"codex", 1}, {"kimi", 1}},
  };
  for (const auto& tabs : others) {
    if (auto reset = rig.reset(); !reset) {
      fmt::print(stderr, "reset: {}\n", reset.error());
      return 1;
    }
    for (const char* kind : {"claude", "codex", "kimi"}) rig.set_agent_state(kind, {{"echo", true}});
    for (auto [kind, group] : tabs) {
      if (auto row = rig.open_agent(kind, group); !row) {
        fmt::print(stderr, "open {}: {}\n", kind, row.error());
        return 1;
      }
    }
    (void)rig.focus_group(0);
    const json uri = {{"__uri", "openai-codex://route/local/" + sid}};
    const json options = {{"preview", false}};
    if (auto opened = rig.command("vscode.openWith", json::array({uri, "chatgpt.conversationEditor", options}));
        !opened) {
      fmt::print(stderr, "open the conversation: {}\n", opened.error());
      return 1;
    }
    std::vector<double> whole, net;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
      const std::string prompt = fmt::format("Delivery number {} by session, please acknowledge", i + 1);
      const auto start = Clock::now();
      const td::ai::SidGate gate = run(rig, td::ai::ai_threads_bind_sid(delivery, sid, {.intent = true}));
      // The binding's passes between its censuses are its search, not the fixed waits of the typing.
      pauses.zero();
      json answer = {{"ok", false}, {"error", "not bound"}};
      if (const auto* binding = std::get_if<td::ai::SidBinding>(&gate)) {
        answer = td::ai::answer_of(run(rig, td::ai::ai_threads_inject_bound(delivery, *binding, prompt, true)));
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (answer.value("ok", false) != true || answer.value("delivered_in_conversation", json()) != json(true)) {
        ++failed;
        fmt::print(stderr, "run {}: {}\n", i + 1, answer.dump());
        continue;
      }
      whole.push_back(ms);
      net.push_back(ms - double(pauses.waited_ms()));
    }
    report(fmt::format("by sid, {} tab{}", tabs.size() + 1, tabs.empty() ? "" : "s"), whole, net);
    if (failed > 0) fmt::print("  {} of {} deliveries failed\n", failed, runs);
  }
  if (auto r = rig.stop(); !r) {
    fmt::print(stderr, "stop: {}\n", r.error());
    return 1;
  }
  return 0;
}
