/*
 * Drives the workspace machine through helper commands, and wraps that driver in a second runtime
 * that prepares the host before a start. The shorter constructors all end in the longest one,
 * which fills the fields. A start goes from host check to registration check, code-server, session
 * key and status, while a stop latches the user's wish before it terminates the machine. Status,
 * statistics and stop pass through the wrapper without the preparation step. The boot and start
 * functions at the end build a new runtime for each call on the caller's waits and runner, which
 * are held by pointer and must outlive it.
 */
#include "workspace/runtime/nspawn_runtime.h"

#include <thread>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/host_shim.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "workspace/code_server/code_server_service.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_source.h"
#include "workspace/runtime/workspace_stats.h"
#include "workspace/services/api_key_files.h"

namespace td::workspace {

namespace fs = std::filesystem;

std::expected<void, std::string> fresh_import(const WslDistroRuntime& runtime, const FreshImportTiming& timing) {
  return fresh_import(runtime.runner(), runtime.downloader(), runtime.directory(), timing);
}

WslDistroRuntime::WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner)
    : WslDistroRuntime(waits, runner, MachineRuntimeTiming{}) {}

WslDistroRuntime::WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner, MachineRuntimeTiming timing)
    : WslDistroRuntime(waits, runner, timing, base::system_clock(), image_downloader(),
                       make_workspace_stats(runner, waits, base::system_clock())) {}

WslDistroRuntime::WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner, MachineRuntimeTiming timing,
                                   CodeServerLiveness liveness)
    : WslDistroRuntime(waits, runner, timing, base::system_clock(), image_downloader(),
                       make_workspace_stats(runner, waits, base::system_clock()), std::move(liveness)) {}

// The references are stored as pointers, which keeps the runtime copyable and movable;
// NspawnHostRuntime relies on that when it takes one by value.
WslDistroRuntime::WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner, MachineRuntimeTiming timing,
                                   base::Clock& clock,
                                   ImageDownloader& downloader,
                                   std::shared_ptr<WorkspaceStats> stats, CodeServerLiveness liveness,
                                   health::MigrationConsent consent)
    : directory_(local_app_data_dir() / "Velk" / "TessarenDesktop" / "wsl" / std::string(kMachineName)),
      waits_(&waits),
      runner_(&runner),
      timing_(timing),
      clock_(&clock),
      downloader_(&downloader),
      stats_(std::move(stats)),
      liveness_(std::move(liveness)),
      consent_(std::move(consent)) {}

// Fills the record step by step, so an early return leaves the later flags false. A helper that
// answers while no machine is registered gives runtime_available true, the other three flags false
// and no error text.
std::expected<ContainerStatus, std::string> WslDistroRuntime::get_status() const {
  ContainerStatus status;
  auto alive = wsl_status();
  if (!alive) {
    status.error = fmt::format("Workspace helper not available: {}", alive.error());
    return status;
  }
  status.runtime_available = true;
  auto registered = distro_registered();
  // A registration query that fails counts as not registered here, and its error text is not
  // passed on.
  if (!registered || !*registered) return status;
  status.workspace_installed = true;
  status.container_exists = true;
  status.container_id = std::string(kMachineName);
  // container_running follows code-server, not the machine: a booted machine whose code-server is
  // down reports false, as does a probe that fails.
  auto running = liveness_.alive();
  status.container_running = running && *running;
  return status;
}

std::expected<nlohmann::json, std::string> WslDistroRuntime::get_stats() const {
  return stats_->answer();
}

std::expected<ContainerStatus, std::string> WslDistroRuntime::start() const {
  auto registered = distro_registered();
  if (!registered || !*registered) {
    return std::unexpected(fmt::format("Distro '{}' is not registered, run setup_and_start first", kMachineName));
  }
  // Without code-server the start fails, whereas a session key that could not be persisted is only
  // logged and the start goes on.
  if (auto started = start_code_server(*runner_, *waits_); !started) return std::unexpected(started.error());
  if (auto kept = ensure_api_key_persistence(*runner_, read_session_key()); !kept) {
    base::log("[machine] api-key persistence failed (non-fatal): {}", kept.error());
  }
  return get_status();
}

std::expected<void, std::string> WslDistroRuntime::stop() const {
  // Latched before the terminate, so that a stats or health probe arriving in between does not
  // boot the machine again. The latch stays set when the terminate fails.
  set_user_stopped(true);
  base::log("[machine] user stop requested, latching stopped state (suppresses stats/health probes so nothing starts "
            "the workspace machine again)");
  const std::string helper = base::host::linux_helper_path();
  base::log("[cmd] $ {}", shown_wsl_cmd_for(fmt::format("--terminate {}", kMachineName), helper));
  auto done = runner_->run_timeout({"--terminate", std::string(kMachineName)}, timing_.terminate_limit);
  if (!done) return std::unexpected(done.error());
  base::log("[machine] workspace machine stopped ({}), staying stopped until an explicit start", kMachineName);
  (void)clock_->block_for(timing_.stop_verify_wait);
  base::log("[cmd] $ {}   (verify it actually stopped)", shown_wsl_cmd_for("-l -v", helper));
  // Asks for the machine's listed state, since a command run inside the machine would boot it.
  // Whatever the answer, it is only logged: once the terminate succeeded, stop reports success.
  auto running = distro_listed_running();
  if (!running) {
    base::log("[machine] could not verify the workspace machine's state after stopping it (machinectl did not answer)");
  } else if (!*running) {
    base::log("[machine] verified: {} is Stopped (checked 2s after terminate)", kMachineName);
  } else {
    base::log("[machine] WARNING: {} is Running again 2s after terminate, something outside Tessaren ran a command in it "
              "(the workspace helper boots the machine for any command)",
              kMachineName);
  }
  return {};
}

void nspawn_log_sink(const std::string& message) { base::log("[nspawn] {}", message); }

NspawnHostRuntime::NspawnHostRuntime(WslDistroRuntime inner, HostPrepOptions prep)
    : inner_(std::move(inner)), prep_(std::move(prep)) {}

std::expected<ContainerStatus, std::string> NspawnHostRuntime::get_status() const { return inner_.get_status(); }

std::expected<nlohmann::json, std::string> NspawnHostRuntime::get_stats() const { return inner_.get_stats(); }

// A failed preparation returns its error before the inner runtime runs any command. No stop token
// is passed, so a preparation begun here cannot be cancelled by the caller.
std::expected<ContainerStatus, std::string> NspawnHostRuntime::start() const {
  if (auto ready = ensure_host_ready(nspawn_log_sink, prep_); !ready) return std::unexpected(ready.error());
  return inner_.start();
}

std::expected<void, std::string> NspawnHostRuntime::stop() const { return inner_.stop(); }

std::expected<ContainerStatus, std::string> NspawnHostRuntime::setup_and_start() const {
  if (auto ready = ensure_host_ready(nspawn_log_sink, prep_); !ready) return std::unexpected(ready.error());
  return inner_.setup_and_start();
}

// The default preparation options are evaluated here, so whether the process is root and which
// packaged helper applies stay fixed for the life of the returned object.
std::shared_ptr<const WorkspaceRuntime> select_runtime(const ServiceWaits& waits, ManagementRunner& runner) {
  return std::make_shared<const NspawnHostRuntime>(WslDistroRuntime(waits, runner));
}

std::expected<void, std::string> host_ready_for_start(const HostPrepSink& sink) { return ensure_host_ready(sink); }

std::expected<ContainerStatus, BootFailure> boot_machine_logged(const ServiceWaits& waits, ManagementRunner& runner,
                                                                const BootLineSink& line,
                                                                const BootProgressSink& progress) {
  // Uses the machine runtime directly, because its logged boot prepares the host itself; going
  // through the wrapper would repeat that check.
  return WslDistroRuntime(waits, runner).setup_and_start_logged(line, progress);
}

std::expected<ContainerStatus, std::string> start_selected_runtime(const ServiceWaits& waits, ManagementRunner& runner) {
  return select_runtime(waits, runner)->start();
}

}  // namespace td::workspace
