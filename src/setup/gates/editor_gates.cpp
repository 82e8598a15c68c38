#include "setup/gates/editor_gates.h"

#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/editor_coordination.h"
#include "base/pause.h"
#include "setup/cascade/setup_helpers.h"
#include "workspace/exec/code_server_liveness.h"
#include "workspace/exec/runtime_exec.h"
#include "workspace/network/environment_refresh.h"

namespace td::setup {

namespace {

std::optional<std::uint64_t> system_unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Seconds since the last editor reload: "forever" before the first, 0 when the clock cannot be
// read or reads before the stamp.
std::uint64_t secs_since_last_reload(const EditorGateTiming& timing) {
  const std::uint64_t last = base::last_vscode_reload();
  if (last == 0) return std::numeric_limits<std::uint64_t>::max();
  const auto now = timing.unix_seconds();
  if (!now || *now < last) return 0;
  return *now - last;
}

}  // namespace

void EditorGateTiming::pause(std::chrono::milliseconds wait) const { base::pause_for(sleep, wait); }

std::optional<std::uint64_t> EditorGateTiming::unix_seconds() const { return unix_now ? unix_now() : system_unix_now(); }

TD_SLOT(setup, editor_gate_timing, EditorGateTiming);

bool editor_api_answers() {
  const auto out = workspace::machine_exec().get()->dexec(kEditorProbeScript);
  return out && out->find("velk-vscode") != std::string::npos;
}

bool ensure_editor_api_live(const shell::AppHandle& app) {
  if (editor_api_answers()) return true;
  request_editor_reload(app);
  const EditorGateTiming timing = *editor_gate_timing().get();
  for (int probe = 0; probe < timing.reprobe_budget; ++probe) {
    timing.pause(timing.reprobe_pause);
    if (editor_api_answers()) return true;
  }
  return false;
}

std::optional<std::uint64_t> wait_editor_api(const shell::AppHandle& app, WslStepLog& log, std::uint64_t max_secs) {
  const auto started = std::chrono::steady_clock::now();
  if (editor_api_answers()) return 0;
  const EditorGateTiming timing = *editor_gate_timing().get();
  const std::uint64_t since_reload = secs_since_last_reload(timing);
  if (since_reload >= static_cast<std::uint64_t>(timing.reload_spacing.count())) {
    request_editor_reload(app);
  } else {
    log.log(fmt::format(
        "  … the editor was reloaded {} s ago and may still be loading: waiting for that load instead of reloading again",
        since_reload));
  }
  for (;;) {
    timing.pause(timing.reprobe_pause);
    const bool answered = editor_api_answers();
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    if (answered) return elapsed;
    if (elapsed >= max_secs) return std::nullopt;
  }
}

void wait_code_server_after_restart(WslStepLog& log) {
  if (!workspace::environment_refresh().get()->take_dropin_restart()) return;
  const EditorGateTiming timing = *editor_gate_timing().get();
  bool back = false;
  for (int check = 0; check < timing.code_server_checks && !back; ++check) {
    timing.pause(timing.code_server_check_pause);
    back = workspace::code_server_liveness().get()->alive().value_or(false);
  }
  log.log(fmt::format("  ✓ code-server restarted for the new env; {} before reloading the editor",
                      back ? "it answers again" : "still not answering after 60 s, reloading anyway"));
  timing.pause(timing.after_code_server);
}

std::expected<workspace::ContainerStatus, std::string> start_workspace_logged(
    WslStepLog& log, const workspace::WslDistroRuntime& runtime, const workspace::LoggedBootOptions& options) {
  // The boot narrates from whatever thread it is on; each line is written whole under the lock.
  // A writer that threw leaves the log as it was, and later lines are dropped rather than added
  // to a log in an unknown state.
  std::mutex mutex;
  bool broken = false;
  const auto write = [&](const auto& put) {
    std::lock_guard lock(mutex);
    if (broken) return;
    try {
      put();
    } catch (...) {
      broken = true;
    }
  };
  const workspace::BootLineSink line = [&](const std::string& text) { write([&] { log.log(text); }); };
  const workspace::BootProgressSink progress = [&](double percent, const std::string& text) {
    write([&] { log.log_pct(text, percent); });
  };
  return runtime.setup_and_start_logged(line, progress, options);
}

}  // namespace td::setup
