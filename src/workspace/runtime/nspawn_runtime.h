#pragma once

// The Linux workspace runtime: the machine runtime that drives Velk-Workspace through the root
// helper, and the host runtime that puts host preparation in front of bringing the machine up.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/health/health.h"
#include "workspace/image/fresh_import.h"
#include "workspace/image/image_source.h"
#include "workspace/runtime/boot_failure.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/runtime/runtime.h"
#include "workspace/runtime/workspace_stats.h"

namespace td::workspace {

struct MachineRuntimeTiming {
  // Between a successful terminate and the check that the machine stayed stopped.
  std::chrono::milliseconds stop_verify_wait{std::chrono::seconds(2)};
  std::chrono::milliseconds terminate_limit{std::chrono::seconds(60)};
};

class WslDistroRuntime final : public WorkspaceRuntime {
 public:
  // The starts bring the services up on `waits`, and the machine's commands go through `runner`
  // (both live for the process, or the test). These three install and migrate with the program's
  // image downloader.
  WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner);
  WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner, MachineRuntimeTiming timing);
  WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner, MachineRuntimeTiming timing,
                   CodeServerLiveness liveness);
  // The statistics answer comes from `stats`, the stop's wait goes by `clock`; the others make
  // their own on the system clock. An install or a migration fetches the image through
  // `downloader`. The status asks `liveness` whether code-server runs, and the starts decide about
  // a newer image through `consent` (the program's own by default).
  WslDistroRuntime(const ServiceWaits& waits, ManagementRunner& runner, MachineRuntimeTiming timing, base::Clock& clock,
                   ImageDownloader& downloader, std::shared_ptr<WorkspaceStats> stats,
                   CodeServerLiveness liveness = {}, health::MigrationConsent consent = {});

  // local data/Velk/TessarenDesktop/wsl/Velk-Workspace; nothing is created.
  const std::filesystem::path& directory() const { return directory_; }
  ImageDownloader& downloader() const { return *downloader_; }
  ManagementRunner& runner() const { return *runner_; }

  RuntimeKind kind() const override { return RuntimeKind::WslDistro; }
  // Never an error: problems land in the record's `error`.
  std::expected<ContainerStatus, std::string> get_status() const override;
  std::expected<nlohmann::json, std::string> get_stats() const override;
  std::expected<ContainerStatus, std::string> start() const override;
  std::expected<void, std::string> stop() const override;
  // The explicit start: clears the user's stop, installs the machine when it is missing, decides
  // about the image version, then the host alias, editor and session key, and the status.
  std::expected<ContainerStatus, std::string> setup_and_start() const override;

  // The guided set-up's boot of the machine, narrated line by line to `line` (the download's
  // percentages to `progress`), ending with the status. Prepares the host itself.
  std::expected<ContainerStatus, BootFailure> setup_and_start_logged(const BootLineSink& line,
                                                                     const BootProgressSink& progress,
                                                                     const LoggedBootOptions& options = {}) const;

 private:
  std::filesystem::path directory_;
  const ServiceWaits* waits_;  // lives for the process, or the test
  ManagementRunner* runner_;  // lives for the process, or the test
  MachineRuntimeTiming timing_;
  base::Clock* clock_;  // lives for the process, or the test
  ImageDownloader* downloader_;  // lives for the process, or the test
  // Shared by the copies of this runtime: what the statistics remember between polls.
  std::shared_ptr<WorkspaceStats> stats_;
  CodeServerLiveness liveness_;
  health::MigrationConsent consent_;
};

class NspawnHostRuntime final : public WorkspaceRuntime {
 public:
  explicit NspawnHostRuntime(WslDistroRuntime inner, HostPrepOptions prep = {});

  const WslDistroRuntime& inner() const { return inner_; }

  RuntimeKind kind() const override { return RuntimeKind::NspawnHost; }
  std::expected<ContainerStatus, std::string> get_status() const override;
  std::expected<nlohmann::json, std::string> get_stats() const override;
  std::expected<ContainerStatus, std::string> start() const override;
  std::expected<void, std::string> stop() const override;
  std::expected<ContainerStatus, std::string> setup_and_start() const override;

 private:
  WslDistroRuntime inner_;
  HostPrepOptions prep_;
};

// fresh_import into the runtime's install directory.
std::expected<void, std::string> fresh_import(const WslDistroRuntime& runtime, const FreshImportTiming& timing = {});

// Host preparation's messages as "[nspawn] <message>" log lines.
void nspawn_log_sink(const std::string& message);

// The host's readiness check with its default preparation, and through `runner` the guided boot of
// the machine runtime narrated to its sinks and the plain start of the runtime in force.
std::expected<void, std::string> host_ready_for_start(const HostPrepSink& sink);
std::expected<ContainerStatus, BootFailure> boot_machine_logged(const ServiceWaits& waits, ManagementRunner& runner,
                                                                const BootLineSink& line,
                                                                const BootProgressSink& progress);
std::expected<ContainerStatus, std::string> start_selected_runtime(const ServiceWaits& waits, ManagementRunner& runner);

// Bringing the machine up as set-up and the launch tasks ask for it: the program's own, whose boot
// and start bring the services up on `waits` through `runner` (which live for the process), unless
// a test hands stand-ins.
struct MachineStart {
  MachineStart(const ServiceWaits& waits, ManagementRunner& runner)
      : boot_logged([&waits, &runner](const BootLineSink& line, const BootProgressSink& progress) {
          return boot_machine_logged(waits, runner, line, progress);
        }),
        start([&waits, &runner] { return start_selected_runtime(waits, runner); }) {}

  std::function<std::expected<void, std::string>(const HostPrepSink& sink)> host_ready = host_ready_for_start;
  std::function<std::expected<ContainerStatus, BootFailure>(const BootLineSink& line, const BootProgressSink& progress)>
      boot_logged;
  std::function<std::expected<ContainerStatus, std::string>()> start;
};

}  // namespace td::workspace
