// From a tab change in the editor to the tab stream's "[tabs] opened" line, on the editor rig: the
// stream task runs against the rig's extension, each round opens a terminal tab (and closes it
// again afterwards, so that each one is new to the change log), and the time runs from the command
// that opens it (sent through the extension) until the change log queued its tab_opened event
// (written right after the line). Includes the extension's 50 ms grouping of one editor action's
// changes. Needs a display (run under xvfb-run) and the code-server package.
//
//   bench_tab_stream [rounds=20]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "ai/mirror/dom_intake.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_tabs.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/webview_follow.h"
#include "ai/pages/extension_client.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 90) : 20;
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  // The program's stream and the jobs each connection starts, on the machine's clock. Never
  // destroyed: those jobs may outlive the stream task.
  auto& clock = td::base::system_clock();
  auto& page_jobs = *new td::ai::PageJobs({.clock = clock, .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()});
  auto& kimi_restore = *new td::ai::KimiRestore({.clock = clock,
                                                 .frames = td::test::installed_frame_bus(),
                                                 .extension = td::ai::process_extension_client(),
                                                 .census = td::test::slot_census_run()});
  auto& follow = *new td::ai::WebviewFollow({.clock = clock, .cache = td::ai::process_thread_cache()});
  auto& intake = *new td::ai::DomIntake({.clock = clock, .cache = td::ai::process_thread_cache(), .refresh = td::test::slot_census_refresh()});
  auto& switches = *new td::ai::RecoverySwitches;
  auto& stream = *new td::ai::TabsStream({.clock = clock,
                                          .page_jobs = page_jobs,
                                          .kimi_restore = kimi_restore,
                                          .follow = follow,
                                          .intake = intake,
                                          .switches = switches,
                                          .tab_actions = std::make_shared<td::ai::TabActions>(),
                                          .frames = td::test::installed_frame_bus(),
                                          .extension = td::ai::process_extension_client()});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = boost::asio::co_spawn(td::base::task_executor(), stream.run(stop), boost::asio::use_future);
  if (!rig.wait_until([] { return td::ai::ai_tabs_mirror_connected() && td::ai::ai_tabs_mirror_frames() > 0; }, 60s)) {
    fmt::print(stderr, "the tab stream did not connect\n");
    return 1;
  }

  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t before = td::ai::ai_threads_dom_events(td::ai::process_thread_cache()).size();
    const auto start = Clock::now();
    if (auto r = rig.command("workbench.action.createTerminalEditor"); !r) {
      fmt::print(stderr, "round {}: the terminal did not open: {}\n", round, r.error());
      return 1;
    }
    const bool seen = rig.wait_until([&] { return td::ai::ai_threads_dom_events(td::ai::process_thread_cache()).size() > before; }, 30s, 1ms);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!seen) {
      fmt::print(stderr, "round {}: no \"[tabs] opened\" within 30 s\n", round);
      return 1;
    }
    samples.push_back(ms);
    // Closed again, so that the next round's terminal is a new entry.
    if (auto r = rig.command("workbench.action.closeAllEditors"); !r) {
      fmt::print(stderr, "round {}: closing: {}\n", round, r.error());
      return 1;
    }
    auto terminals_gone = [] {
      const auto terminals = td::ai::ai_tabs_mirror_kind_tabs("terminal");
      return terminals && terminals->empty();
    };
    if (!rig.wait_until(terminals_gone, 30s)) {
      fmt::print(stderr, "round {}: the terminal stayed in the mirror\n", round);
      return 1;
    }
  }
  stop->store(true);
  task.wait_for(30s);

  std::sort(samples.begin(), samples.end());
  fmt::print("tab change -> \"[tabs] opened\"   n={:<3} median {:6.1f} ms   p95 {:6.1f} ms   min {:6.1f} ms   "
             "max {:6.1f} ms\n",
             samples.size(), samples[samples.size() / 2], samples[samples.size() * 95 / 100], samples.front(),
             samples.back());
  return 0;
}
