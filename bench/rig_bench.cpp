// The editor rig's start (code-server, the stand-in extensions installed, the workbench rendered in
// a web view) and its reset between tests (after four agents in two groups and a terminal, and of
// an editor already empty), and its teardown. A plain harness: each figure is a few seconds of
// real processes, far above a micro-benchmark's resolution. Needs a display (run under xvfb-run)
// and the code-server package (tests/rig/unpack-code-server.sh).
//
//   bench_rig [starts=3] [resets=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rig/editor_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  fmt::print("{:<28} n={:<3} median {:8.0f} ms   min {:8.0f} ms   max {:8.0f} ms\n", what, samples.size(),
             samples[samples.size() / 2], samples.front(), samples.back());
}

bool fill(td::test::EditorRig& rig) {
  for (auto [kind, group] : {std::pair{"claude", 0}, {"kimi", 0}, {"codex", 1}, {"antigravity", 1}}) {
    if (auto row = rig.open_agent(kind, group); !row) {
      fmt::print(stderr, "open {}: {}\n", kind, row.error());
      return false;
    }
  }
  if (auto t = rig.open_terminal("claude", 0); !t) {
    fmt::print(stderr, "terminal: {}\n", t.error());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 3;
  const int resets = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> start_ms, loaded_reset_ms, empty_reset_ms, stop_ms;
  for (int round = 0; round < starts; ++round) {
    td::test::EditorRig rig;
    auto t = Clock::now();
    if (auto started = rig.start(); !started) {
      fmt::print(stderr, "the rig did not start: {}\n", started.error().text);
      return started.error().missing ? 77 : 1;
    }
    start_ms.push_back(ms_since(t));
    // Only the first round measures resets: the later ones measure starts.
    for (int i = 0; round == 0 && i < resets; ++i) {
      if (!fill(rig)) return 1;
      t = Clock::now();
      if (auto r = rig.reset(); !r) {
        fmt::print(stderr, "reset: {}\n", r.error());
        return 1;
      }
      loaded_reset_ms.push_back(ms_since(t));
      t = Clock::now();
      if (auto r = rig.reset(); !r) {
        fmt::print(stderr, "reset: {}\n", r.error());
        return 1;
      }
      empty_reset_ms.push_back(ms_since(t));
    }
    t = Clock::now();
    if (auto r = rig.stop(); !r) {
      fmt::print(stderr, "stop: {}\n", r.error());
      return 1;
    }
    stop_ms.push_back(ms_since(t));
  }
  report("start (ready)", start_ms);
  report("reset (5 tabs, 2 groups)", loaded_reset_ms);
  report("reset (already empty)", empty_reset_ms);
  report("stop (no process left)", stop_ms);
  return 0;
}
