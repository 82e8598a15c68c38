// The set-up cascade's own cost over eight instant scripted steps: a fresh run (force) of the
// listed steps whose bodies each write two lines to their live log and succeed, with the
// machine, disk and editor checks answered at once. Prints, as medians over the rounds, the run's
// wall time, the time inside the bodies, the engine's overhead (run minus bodies; there are no
// waits in such a run) and the share of that overhead that is the engine's own file writes (the
// step store, the progress line, the timing file and the derived state, replayed alone in the
// same order). Run with APPDATA pointing at a scratch folder on the disk to measure.
//
//   bench_cascade [rounds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/cascade_timing.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "core/setup/store/derived_state.h"
#include "core/setup/store/progress_records.h"
#include "core/setup/store/step_list.h"
#include "core/setup/store/step_store.h"
#include "setup/cascade/workspace_parts.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::atomic<std::int64_t> body_ns{0};

// The run's sender, as entry makes the program's: on the machine's clock with the program's limits.
td::telemetry::Sender& bench_telemetry() {
  // Made once and never freed, as the program's: a sending job may outlive the run's statics.
  static auto& sender = *new td::telemetry::Sender(td::base::system_clock());
  return sender;
}

// The cascade's pacing: the machine's clock, the program's pauses, usage events sent by the run's
// sender, the instant bodies and workspace parts whose machine, disk and prefetch answer at once.
td::setup::CascadePacing instant_pacing() {
  td::setup::StepBodies bodies;
  for (const auto& def : td::setup::all_step_defs()) {
    bodies.steps[std::string(def.id)] = td::setup::blocking_body([](const td::shell::AppHandle& app,
                                                                    const std::string& id) -> td::setup::StepResult {
      const auto start = Clock::now();
      td::setup::WslStepLog log(id, app, td::base::system_clock());
      log.log("Running " + id);
      log.log("  ✓ " + id + " done");
      std::string text = log.finish();
      body_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      return text;
    });
  }
  // The production waits on the machine's clock, as the entry makes them; never freed, as there.
  static const auto& waits = *new td::workspace::ServiceWaits({.clock = td::base::system_clock()});
  td::setup::WorkspaceParts parts(waits, td::workspace::program_runner());
  parts.queries.registered = []() -> std::expected<bool, std::string> { return true; };
  parts.queries.summary = [] { return nlohmann::json{{"host_reachable", true}}; };
  parts.image.disk_room = []() -> std::expected<std::string, std::string> { return std::string("room"); };
  parts.prefetch.start = [] {};
  td::bridge::bridge_client().install([] {
    td::bridge::BridgeClient client = *td::bridge::bridge_client().get();
    client.send = [](const std::string&, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
      return nlohmann::json::object();
    };
    return client;
  }());
  return {.clock = td::base::system_clock(),
          .pauses = {},
          .steps = std::make_shared<const td::setup::StepBodies>(std::move(bodies)),
          .recorder = td::telemetry::program_cascade_recorder(bench_telemetry()),
          .workspace = std::move(parts)};
}

// The engine's own writes of one fresh run, in the order the run makes them.
void replay_engine_writes(std::size_t steps) {
  using namespace td::setup;
  (void)load_state();
  {
    WslStepLog startup("ensure-workspace", nullptr, td::base::system_clock());
    for (int i = 0; i < 5; ++i) startup.log("a start-up line");
    (void)startup.finish();
  }
  {
    auto lock = lock_step_store();
    StepMap map = load_state();
    save_state(map);
  }
  (void)load_state();
  clear_state();
  (void)load_state();
  std::vector<TimingEntry> timings;
  for (std::size_t n = 1; n <= steps; ++n) {
    write_progress(progress_running(static_cast<std::uint32_t>(n), steps, "a-step"));
    set_step("a-step-" + std::to_string(n), StepStatus::done, "Running a-step\n  ✓ a-step done");
    write_progress(progress_done(static_cast<std::uint32_t>(n), steps, "a-step"));
    timings.push_back({"a-step", 1, true});
  }
  persist_derived_setup_state("bench", td::base::system_clock());
  record_run_timing(timings, 10, true, td::base::system_clock());
  (void)derived_setup_state_wsl(td::base::system_clock());
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("APPDATA")) {
    fmt::print(stderr, "set APPDATA to a scratch folder first\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const td::setup::CascadePacing pacing = instant_pacing();
  const std::size_t steps = td::setup::step_defs_wsl().size();
  std::vector<double> run_ms, inside_ms, overhead_ms, writes_ms;
  for (int round = 0; round < rounds + 3; ++round) {
    body_ns = 0;
    const auto start = Clock::now();
    const auto result =
        boost::asio::co_spawn(td::base::task_executor(), td::setup::run_all_wsl(nullptr, true, pacing), boost::asio::use_future).get();
    const double total = ms(Clock::now() - start);
    if (result.value("completed", 0u) != steps) {
      fmt::print(stderr, "the run did not complete: {}\n", result.dump());
      return 1;
    }
    const auto replay_start = Clock::now();
    replay_engine_writes(steps);
    const double writes = ms(Clock::now() - replay_start);
    if (round < 3) continue;  // warm-up
    const double inside = static_cast<double>(body_ns.load()) / 1e6;
    run_ms.push_back(total);
    inside_ms.push_back(inside);
    overhead_ms.push_back(total - inside);
    writes_ms.push_back(writes);
  }
  const double overhead = median(overhead_ms);
  const double writes = median(writes_ms);
  fmt::print("cascade over {} instant steps, {} rounds (medians)\n", steps, rounds);
  fmt::print("  run                 {:8.2f} ms\n", median(run_ms));
  fmt::print("  inside the bodies   {:8.2f} ms\n", median(inside_ms));
  fmt::print("  engine overhead     {:8.2f} ms ({:.2f} ms per step)\n", overhead, overhead / static_cast<double>(steps));
  fmt::print("  engine's writes     {:8.2f} ms ({:.0f}% of the overhead)\n", writes,
             overhead > 0 ? 100.0 * writes / overhead : 0.0);
  return 0;
}
