#pragma once

// The set-up steps that bring the workspace up: ensure-workspace (host gate, boot, reachability
// repair, loopback proof), wait-codeserver (TCP, then the listener's signature), os-baseline (xz),
// ensure-velk-bridge-cli, test-direct-connect and test-relay. Each body blocks (the runner puts it
// on the blocking pool), writes its WslStepLog and ends with the log's text. Every wait goes through
// the clock of the set-up steps' owner (setup_steps.h) and every limit comes from its options.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/loopback_preflight.h"
#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/runtime/runtime.h"
#include "workspace/services/workspace_relay.h"

namespace td::setup {

class SetupSteps;

struct BringUpOptions {
  // ensure-workspace: the network wait after an unreachable editor.
  int network_probes = 18;
  std::chrono::milliseconds network_probe_pause{5000};
  std::chrono::seconds internet_check_limit{6};
  // wait-codeserver.
  int codeserver_polls = 60;
  std::chrono::milliseconds codeserver_poll_pause{2000};
  // ensure-velk-bridge-cli.
  int bridge_waits = 24;
  std::chrono::milliseconds bridge_wait_pause{5000};
  // test-direct-connect.
  int direct_checks = 12;
  std::chrono::milliseconds direct_check_pause{5000};
  // test-relay.
  int relay_attempts = 9;
  std::chrono::milliseconds relay_attempt_pause{5000};
  std::chrono::milliseconds relay_request_limit{5000};
};

using BootSink = std::function<void(const std::string& line)>;
using BootPercentSink = std::function<void(double percent, const std::string& line)>;

// The host readiness gate: the machine start's readiness check with the sink, then its closing
// line. Never asks for a restart on this host.
std::expected<void, std::string> ensure_wsl2_or_reboot(const workspace::MachineStart& start, const BootSink& sink);

// The internet check's verdict on the trimmed curl answer: "reachable" for 2xx, 3xx and 4xx.
bool internet_answer_reachable(const std::string& answer);

StepResult ensure_workspace(const SetupSteps& steps, const shell::AppHandle& app);
StepResult wait_codeserver(const SetupSteps& steps, const shell::AppHandle& app);
StepResult os_baseline(const SetupSteps& steps, const shell::AppHandle& app);
StepResult ensure_velk_bridge_cli(const SetupSteps& steps, const shell::AppHandle& app);
StepResult test_direct_connect(const SetupSteps& steps, const shell::AppHandle& app);
StepResult test_relay(const SetupSteps& steps, const shell::AppHandle& app);

// The exact command os-baseline runs as the work user.
extern const char* const kOsBaselineCommand;

}  // namespace td::setup
