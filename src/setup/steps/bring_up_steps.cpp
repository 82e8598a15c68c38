#include "setup/steps/bring_up_steps.h"

#include <mutex>
#include <thread>

#include "workspace/image/workspace_import.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/runtime/runtime_exec.h"
#include "workspace/services/service_signature.h"
#include "workspace/services/loopback_probe.h"

namespace td::setup {

namespace {

std::mutex& timing_mutex() {
  static std::mutex mutex;
  return mutex;
}
BringUpTiming& timing_value() {
  static BringUpTiming timing;
  return timing;
}

}  // namespace

void BringUpTiming::pause(std::chrono::milliseconds wait) const {
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

BringUpTiming bring_up_timing() {
  std::lock_guard lock(timing_mutex());
  return timing_value();
}
void set_bring_up_timing(BringUpTiming timing) {
  std::lock_guard lock(timing_mutex());
  timing_value() = std::move(timing);
}
void reset_bring_up_timing() { set_bring_up_timing({}); }

base::Slot<BringUpServices>& bring_up_services() {
  static base::Slot<BringUpServices> slot(std::make_shared<const BringUpServices>(BringUpServices{
      .host_gate = [](const BootSink& sink) { return ensure_wsl2_or_reboot(sink); },
      .kill_held_children = [] { workspace::kill_held_children(); },
      .boot =
          [](const BootSink& line, const BootPercentSink& progress) {
            return workspace::WslDistroRuntime().setup_and_start_logged(line, progress);
          },
      .loopback_preflight = [] { return control::claude_auth_loopback_preflight(); },
      .dexec_root = [](const std::string& command) { return workspace::dexec_root(command); },
      .dexec = [](const std::string& command) { return workspace::dexec(command); },
      .cloud_api_base = [] { return std::string(); },
      .code_server_signature =
          [](std::uint16_t port) {
            return workspace::assert_service_signature("code-server", port, "/healthz", {"alive", "expired"});
          },
      .ensure_relay_alive = [] { return workspace::ensure_relay_alive(); },
  }));
  return slot;
}

std::expected<void, std::string> ensure_wsl2_or_reboot(const BootSink& sink) {
  if (auto ready = workspace::ensure_host_ready(sink); !ready) return ready;
  sink("  ✓ host network shared with the workspace machine");
  return {};
}

void install_bring_up_steps() {
  StepBodies bodies = *step_bodies().get();
  const auto add = [&](const char* id, StepResult (*body)(const shell::AppHandle&)) {
    bodies.steps[id] = blocking_body([body](const shell::AppHandle& app, const std::string&) { return body(app); });
  };
  add("ensure-workspace", ensure_workspace);
  add("wait-codeserver", wait_codeserver);
  add("os-baseline", os_baseline);
  add("ensure-velk-bridge-cli", ensure_velk_bridge_cli);
  add("test-direct-connect", test_direct_connect);
  add("test-relay", test_relay);
  step_bodies().install(std::move(bodies));
}

}  // namespace td::setup
