#pragma once

// The gates by which set-up steps wait for the editor: the editor extension's control API inside
// the workspace (with an editor reload when it is silent), code-server back after its environment
// drop-in restarted it, and the workspace boot narrated into a step's log. They block: the step
// bodies run on the blocking pool. Every wait and every reading of the time goes through the clock
// the gates were handed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/workspace/exec/runtime_exec.h"
#include "setup/cascade/step_log.h"
#include "shell/app_shell.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/runtime/nspawn_runtime.h"

namespace td::setup {

// Asks each extension port's /health inside the workspace, drops detached instances and prints
// velk-vscode at the first that names the extension.
inline constexpr const char* kEditorProbeScript =
    "for p in 8821 8822 8823 8824 8825; do timeout 3 curl -sf http://127.0.0.1:$p/health 2>/dev/null | "
    "grep -v '\"detached\":true' | grep -q velk-vscode && { echo velk-vscode; break; }; done";

// Whether the extension's API answers (one probe with kEditorProbeScript).
class EditorGates {
 public:
  struct Options {
    std::chrono::milliseconds reprobe_pause{2000};
    int reprobe_budget = 20;  // ensure_editor_api_live's probes after its reload
    std::chrono::seconds reload_spacing{120};
    int code_server_checks = 60;
    std::chrono::milliseconds code_server_check_pause{1000};
    std::chrono::milliseconds after_code_server{3000};
  };
  // The clock of its pauses, the workspace's command runner its probe runs on, how it asks whether
  // code-server runs again (the program's own by default) and the environment refresh that tells
  // of code-server's restart.
  struct Boundaries {
    base::Clock& clock;
    workspace::MachineExec exec;
    workspace::CodeServerLiveness liveness{};
    workspace::EnvironmentRefresh environment{};
  };
  EditorGates(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        exec_(std::move(boundaries.exec)),
        liveness_(std::move(boundaries.liveness)),
        environment_(std::move(boundaries.environment)),
        options_(options) {}
  explicit EditorGates(Boundaries boundaries) : EditorGates(boundaries, Options()) {}
  EditorGates(const EditorGates&) = delete;
  EditorGates& operator=(const EditorGates&) = delete;

  // Whether the editor extension's control API answers inside the workspace (one probe).
  bool editor_api_answers() const;

  // Probes; when silent, asks for an editor reload whatever the last one was, then re-probes up
  // to the budget. Logs nothing.
  bool ensure_editor_api_live(const shell::AppHandle& app) const;

  // Waits up to max_secs for the API: the whole seconds waited, or none. Reloads the editor once,
  // only when the last reload is at least reload_spacing old; otherwise says in the log that it
  // waits for that load.
  std::optional<std::uint64_t> wait_editor_api(const shell::AppHandle& app, WslStepLog& log,
                                               std::uint64_t max_secs) const;

  // After a drop-in restart of code-server: waits for it to run again (or gives up after the
  // checks), then a short pause before the caller reloads the editor. Nothing when no restart
  // happened.
  void wait_code_server_after_restart(WslStepLog& log) const;

 private:
  void pause(std::chrono::milliseconds wait) const { (void)clock_.block_for(wait); }
  std::uint64_t secs_since_last_reload() const;

  base::Clock& clock_;
  const workspace::MachineExec exec_;
  const workspace::CodeServerLiveness liveness_;
  const workspace::EnvironmentRefresh environment_;
  const Options options_;
};

// The runtime's narrated boot with the step's log as its two sinks (behind a mutex); the log stays
// the caller's.
std::expected<workspace::ContainerStatus, std::string> start_workspace_logged(
    WslStepLog& log, const workspace::WslDistroRuntime& runtime, const workspace::LoggedBootOptions& options = {});

}  // namespace td::setup
