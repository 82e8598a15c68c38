// What the verification battery costs on a real workspace: its ten checks one after another (nine
// workspace commands through the root helper and one HTTP request) against the same ten commands
// sent as one script in a single helper call. The ratio is the price of measuring every artefact
// on its own, which keeps one slow or failing check from hiding the others.
//
// Needs root, the cached test image and the machine lock (it boots and removes the test machine):
//   sudo flock /tmp/td-machine.lock env TD_REAL_SERVICES_TESTS=1 build-rel/bench/bench_verify_battery
// TD_BENCH_ROUNDS sets the rounds of each (default 7); the medians are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "setup/battery_machine.h"
#include "setup/gates/verification_battery.h"
#include "shell/recording_app_shell.h"
#include "workspace/real_machine.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The battery's nine workspace commands and its code-server request, as one script.
std::string one_script() {
  const base::PortConfig ports = base::PortConfig::load();
  const std::vector<std::string> commands = {
      "echo __EX_OK__; cat /etc/velk-golden-version 2>/dev/null",
      fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 15 http://127.0.0.1:{}/", ports.code_server),
      "timeout 5 curl -sf http://127.0.0.1:8821/health 2>/dev/null | head -c 1",
      "timeout 15 velk-cli ferrin user get 2>&1 | head -3",
      "timeout 10 claude --version 2>&1 | head -1",
      "grep -cE '^export (VELK_FERRIN_URL|VELK_TESSAREN_URL|VELK_TD_CONTROL_URL|VSCODE_PROXY_URI)=' ~/.bashrc "
      "2>/dev/null",
      "timeout 4 curl -sf http://127.0.0.1:8766/health 2>/dev/null | head -c 1",
      "grep -c __tdAbSeed /usr/lib/code-server/lib/vscode/out/vs/code/browser/workbench/workbench.html 2>/dev/null",
      "grep -o '\"claudeCode.allowDangerouslySkipPermissions\": *true' ~/.local/share/code-server/User/settings.json "
      "2>/dev/null | head -c 1",
      "timeout 12 velk-cli tessaren workspace get 2>/dev/null | head -c 60",
  };
  std::string script;
  for (const auto& command : commands) script += "{ " + command + "; }; echo; echo ---; ";
  return script;
}

class VerifyBatteryFigure : public workspace::testing::RealMachine {};

TEST_F(VerifyBatteryFigure, TenChecksAgainstOneHelperExec) {
  ensure_booted();
  const auto laid = testing::lay_battery_artefacts();
  ASSERT_TRUE(laid) << laid.error();
  const char* rounds_text = std::getenv("TD_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 7);
  const shell::AppHandle app = std::make_shared<shell::RecordingAppShell>();
  const std::string script = one_script();
  const VerificationBattery checks;

  // One of each first: the helper's and the shell's first start are not what is measured.
  (void)checks.verify_setup_checks(app);
  (void)workspace::dexec_long(script, 60);

  std::vector<double> battery, single;
  std::size_t passed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto started = Clock::now();
    const auto results = checks.verify_setup_checks(app);
    battery.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    passed = std::count_if(results.begin(), results.end(), [](const CheckResult& r) { return r.ok; });

    started = Clock::now();
    const auto answer = workspace::dexec_long(script, 60);
    single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    ASSERT_TRUE(answer) << answer.error();
  }
  const double b = median(battery), s = median(single);
  std::printf("[ figures  ] verification battery (%zu/10 passing, helper route): median %.0f ms over %d rounds\n",
              passed, b, rounds);
  std::printf("[ figures  ] the same ten commands as one helper exec: median %.0f ms\n", s);
  std::printf("[ figures  ] ratio battery / one exec: %.1fx (%.0f ms per check)\n", b / s, b / 10);
}

}  // namespace
}  // namespace td::setup
