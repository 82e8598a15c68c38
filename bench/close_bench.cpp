// POST /ai-threads/close by sid on the editor rig, with 1 and with 8 agent tabs open, each close
// set against one census of the same tabs: the route runs a fresh census to resolve the tab, then
// closes it through the editor extension and proves it gone. The closed tab is a Codex
// conversation, reopened before each close. A plain harness; needs a display (run under xvfb-run)
// and the code-server package.
//
//   bench_close [rounds=5]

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

#include "support/fresh_session_caches.h"
#include "ai/census/census.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/mention_roster.h"
#include "ai/tabs/close_routes.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "core/ai/thread_cache.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kConversation = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a77";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

json census(td::test::EditorRig& rig) {
  auto future = boost::asio::co_spawn(td::base::task_executor(), td::test::slot_census({.intent = true}),
                                      boost::asio::use_future);
  rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
  return future.get();
}

bool open_conversation(td::test::EditorRig& rig) {
  const std::string address = std::string("openai-codex://route/local/") + kConversation;
  if (!rig.focus_group(0)) return false;
  if (!rig.command("vscode.openWith", json::array({{{"__uri", address}}, "chatgpt.conversationEditor",
                                                    {{"preview", false}}}))) {
    return false;
  }
  return rig.wait_until(
      [&] {
        const auto tabs = rig.tabs();
        return tabs && std::ranges::any_of(*tabs, [&](const json& t) { return t.value("resource", "") == address; });
      },
      30s);
}

// Both the census timed alone and the one inside the close start from the same state: the
// workspace scans the census reuses for a few seconds are forgotten before each.
void forget_scans() {
  td::test::fresh_disk_sessions();
  td::test::fresh_kimi_sids();
  td::test::fresh_mention_roster();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  // The program's close: the machine's clock, the program's census, refresh and terminal commands.
  // Never destroyed: the census refresh a close starts may still run while the process ends.
  static auto& routes = *new td::ai::CloseRoutes({.clock = td::base::system_clock(),
                                                  .cache = td::ai::process_thread_cache(),
                                                  .census = td::test::slot_census_run(),
                                                  .refresh = td::test::slot_census_refresh(),
                                                  .frames = td::test::installed_frame_bus(),
                                                  .extension = td::ai::process_extension_client()});
  td::ai::install_close_routes(routes);
  td::test::DispatchHarness harness;
  const std::vector<std::pair<const char*, int>> others = {{"claude", 0}, {"kimi", 0}, {"codex", 0}, {"claude", 1},
                                                           {"kimi", 1},   {"codex", 1}, {"antigravity", 1}};
  for (const std::size_t tabs : {std::size_t(1), std::size_t(8)}) {
    if (auto reset = rig.reset(); !reset) {
      fmt::print(stderr, "reset: {}\n", reset.error());
      return 1;
    }
    for (std::size_t i = 0; i + 1 < tabs; ++i) {
      if (auto row = rig.open_agent(others[i].first, others[i].second); !row) {
        fmt::print(stderr, "open {}: {}\n", others[i].first, row.error());
        return 1;
      }
    }
    std::vector<double> censuses, closes;
    for (int round = 0; round < rounds; ++round) {
      if (!open_conversation(rig)) {
        fmt::print(stderr, "the Codex conversation did not open\n");
        return 1;
      }
      forget_scans();
      auto t = Clock::now();
      (void)census(rig);
      censuses.push_back(ms_since(t));
      // The census's detached follow-up (the in-page listeners of every chat frame) runs next;
      // let it finish so the close is timed on its own.
      rig.wait_until([] { return false; }, 2s);
      forget_scans();
      t = Clock::now();
      const std::string body = json{{"sid", kConversation}}.dump();
      auto future = std::async(std::launch::async, [&] { return harness.post("/ai-threads/close", body); });
      rig.wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s, 1ms);
      const json answer = future.get().json();
      closes.push_back(ms_since(t));
      if (answer.value("ok", false) != true) {
        fmt::print(stderr, "close: {}\n", answer.dump());
        return 1;
      }
    }
    const double one_census = median(censuses);
    const double close = median(closes);
    fmt::print("{} agent tab(s): census median {:6.0f} ms, close by sid median {:6.0f} ms = {:.1f} censuses (n={})\n",
               tabs, one_census, close, one_census > 0 ? close / one_census : 0.0, rounds);
  }
  return 0;
}
