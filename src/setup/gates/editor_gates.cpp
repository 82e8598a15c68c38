#include "setup/gates/editor_gates.h"

#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/editor_coordination.h"
#include "setup/cascade/setup_helpers.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/network/environment_refresh.h"

namespace td::setup {

namespace {

}  // namespace

// Seconds since the last editor reload: "forever" before the first, 0 when the clock reads before
// the stamp (or before 1970).
std::uint64_t EditorGates::secs_since_last_reload() const {
  const std::uint64_t last = base::last_vscode_reload();
  if (last == 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t now = clock_.unix_ms() / 1000;
  if (now < last) return 0;
  return now - last;
}

bool EditorGates::editor_api_answers() const {
  const auto out = exec_.dexec(kEditorProbeScript);
  return out && out->find("velk-vscode") != std::string::npos;
}

bool EditorGates::ensure_editor_api_live(const shell::AppHandle& app) const {
  if (editor_api_answers()) return true;
  request_editor_reload(app);
  const Options& timing = options_;
  for (int probe = 0; probe < timing.reprobe_budget; ++probe) {
    pause(timing.reprobe_pause);
    if (editor_api_answers()) return true;
  }
  return false;
}

std::optional<std::uint64_t> EditorGates::wait_editor_api(const shell::AppHandle& app, WslStepLog& log,
                                                          std::uint64_t max_secs) const {
  const auto started = clock_.now();
  if (editor_api_answers()) return 0;
  const Options& timing = options_;
  const std::uint64_t since_reload = secs_since_last_reload();
  if (since_reload >= static_cast<std::uint64_t>(timing.reload_spacing.count())) {
    request_editor_reload(app);
  } else {
    log.log(fmt::format(
        "  … the editor was reloaded {} s ago and may still be loading: waiting for that load instead of reloading again",
        since_reload));
  }
  for (;;) {
    pause(timing.reprobe_pause);
    const bool answered = editor_api_answers();
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started).count());
    if (answered) return elapsed;
    if (elapsed >= max_secs) return std::nullopt;
  }
}

void EditorGates::wait_code_server_after_restart(WslStepLog& log) const {
  if (!environment_.take_dropin_restart()) return;
  const Options& timing = options_;
  bool back = false;
  for (int check = 0; check < timing.code_server_checks && !back; ++check) {
    pause(timing.code_server_check_pause);
    back = liveness_.alive().value_or(false);
  }
  log.log(fmt::format("  ✓ code-server restarted for the new env; {} before reloading the editor",
                      back ? "it answers again" : "still not answering after 60 s, reloading anyway"));
  pause(timing.after_code_server);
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
  auto booted = runtime.setup_and_start_logged(line, progress, options);
  if (!booted) return std::unexpected(std::move(booted.error().text));
  return std::move(*booted);
}

}  // namespace td::setup
