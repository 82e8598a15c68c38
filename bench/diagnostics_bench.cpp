// What the whole diagnostics run costs on a healthy workspace: check_all (twenty checks, their
// workspace commands one at a time through the exec route, the HTTP probes, the clock) against the
// same workspace commands sent back to back through the root helper in the same run. The ratio is
// the price of the checks' own work around their commands (HTTP probes, the bridge app's
// discovery, the clock references, the Codex terminal launches).
//
// Needs root, the cached test image and the machine lock (it boots and removes the test machine):
//   sudo flock /tmp/td-machine.lock env TD_REAL_SERVICES_TESTS=1 build-rel/bench/bench_diagnostics
// TD_BENCH_ROUNDS sets the rounds of each (default 5); the medians are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/ai/terminal_launch.h"
#include "core/workspace/exec/editor_exec.h"
#include "health/checks/catalogue.h"
#include "workspace/real_machine.h"

namespace td::health {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The workspace commands a healthy run of the catalogue sends (the Codex probe only when Codex is
// installed).
const std::vector<std::string>& catalogue_commands() {
  static const std::vector<std::string> commands = {
      "cat /var/run/velk/api-key 2>/dev/null",
      "env",
      "which velk-cli && velk-cli config show 2>&1",
      "velk-cli ferrin status 2>&1",
      "code-server --list-extensions 2>/dev/null",
      "which claude 2>/dev/null",
      "claude --version 2>/dev/null",
      "cat /home/velk/.claude/.credentials.json 2>/dev/null",
      std::string(ai::kCodexProbeCommand),
      "test -f /home/velk/.claude/skills/velk/SKILL.md && echo EXISTS || echo MISSING",
      "find /home/velk/.claude/skills -name 'SKILL.md' 2>/dev/null | wc -l",
      "command -v velkpkg >/dev/null 2>&1 && echo present || echo missing",
      "ls -1 /home/velk/project/velk_modules/velk 2>/dev/null | wc -l",
      "curl -sf http://127.0.0.1:8766/health 2>/dev/null",
      "cat /home/velk/.config/velk-identity.json 2>/dev/null",
  };
  return commands;
}

// The catalogue as the program makes it: the clock check on the machine's clock, asking the
// program's own references.
class DiagnosticsFigure : public workspace::testing::RealMachine {
 protected:
  const ClockCheck clock_{{.clock = base::system_clock()}};
  const CheckCatalogue catalogue_{{.clock_check = clock_, .clock = base::system_clock()}};
};

TEST_F(DiagnosticsFigure, TheWholeRunAgainstItsCommandsBackToBack) {
  ensure_booted();
  const char* rounds_text = std::getenv("TD_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 5);
  (void)catalogue_.check_all();  // the helper's and the shell's first start are not what is measured

  std::vector<double> whole, commands;
  int passed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto started = Clock::now();
    const auto all = catalogue_.check_all();
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    passed = all["passed"].get<int>();

    started = Clock::now();
    for (const auto& command : catalogue_commands()) (void)workspace::wsl_exec_velk_direct(command);
    commands.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  const double w = median(whole), c = median(commands);
  std::printf("[ figures  ] GET /diagnostics/all's run (%d/20 passing): median %.0f ms over %d rounds\n", passed, w,
              rounds);
  std::printf("[ figures  ] its %zu workspace commands back to back through the helper: median %.0f ms\n",
              catalogue_commands().size(), c);
  std::printf("[ figures  ] ratio run / commands: %.1fx\n", w / c);
}

}  // namespace
}  // namespace td::health
