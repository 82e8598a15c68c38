// GET /claude/status and POST /claude/ensure-open on the editor rig over real HTTP, with one
// Claude chat showing: the status with the sign-in memory emptied before every call (cold: the
// `claude auth status` run in the rig's workspace each time) and kept (warm: one run, then the
// remembered signed-in answer), and the ensure-open ladder when the chat is already open. Medians
// in ms. A plain harness; needs a display (run under xvfb-run) and the code-server package.
//
//   bench_claude_status [rounds=15]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_panel_routes.h"
#include "ai/claude/claude_signin.h"
#include "base/clock.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

struct Timed {
  double ms = 0;
  json answer;
};

Timed timed(td::test::EditorRig& rig, td::test::DispatchHarness& harness, const char* method, const char* path) {
  const auto start = Clock::now();
  const td::test::Reply reply = td::test::send_on_rig(rig, harness, method, path,
                                                      std::string(method) == "GET" ? std::nullopt
                                                                                   : std::optional<std::string>("{}"));
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), reply.json()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  td::test::EditorRig rig;
  if (auto started = rig.start(); !started) {
    fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
    return started.error().missing ? 77 : 1;
  }
  if (auto reset = rig.reset(); !reset) {
    fmt::print(stderr, "reset: {}\n", reset.error());
    return 1;
  }
  rig.set_cli_answers("claude", {{"answers",
                                  {{{"args", {"auth", "status", "--json"}},
                                    {"stdout", {{"loggedIn", true},
                                                {"authMethod", "claude.ai"},
                                                {"email", "rig@example.com"},
                                                {"subscriptionType", "pro"}}}}}}});
  if (!rig.open_agent("claude", 0)) {
    fmt::print(stderr, "could not open the Claude chat\n");
    return 1;
  }
  rig.wait_until([] { return false; }, 2s);
  td::test::DispatchHarness harness;
  // As the program makes it: the sign-in check runs in the rig's workspace as the work user.
  const td::ai::ClaudePanel panel({.clock = td::base::system_clock(),
                                   .runner = td::workspace::program_runner(),
                                   .frames = td::test::installed_frame_bus(),
                                   .extension = td::ai::process_extension_client()});
  td::ai::install_claude_panel_routes(panel);

  std::vector<double> cold;
  std::vector<double> warm;
  std::vector<double> open;
  json sample;
  for (int n = 0; n < rounds; ++n) {
    td::ai::claude_auth_cache_clear();
    const Timed t = timed(rig, harness, "GET", "/claude/status");
    cold.push_back(t.ms);
    sample = t.answer;
  }
  fmt::print("status answer: {}\n", sample.dump());
  (void)timed(rig, harness, "GET", "/claude/status");  // fills the memory
  for (int n = 0; n < rounds; ++n) warm.push_back(timed(rig, harness, "GET", "/claude/status").ms);
  std::string via;
  for (int n = 0; n < rounds; ++n) {
    const Timed t = timed(rig, harness, "POST", "/claude/ensure-open");
    open.push_back(t.ms);
    via = t.answer.value("opened_via", "?");
  }
  fmt::print("GET /claude/status, {} runs: cold sign-in memory median {:.0f} ms, warm median {:.0f} ms\n", rounds,
             median(cold), median(warm));
  fmt::print("POST /claude/ensure-open with the chat open ({}), {} runs: median {:.0f} ms\n", via, rounds,
             median(open));
  return 0;
}
