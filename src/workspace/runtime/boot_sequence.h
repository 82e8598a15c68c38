#pragma once

// The two ways the workspace machine is installed and brought up: the narrated boot the guided
// set-up runs (host, helper answer, image install or repair, boot wait, work user, editor, end-to-end
// check) and the plain explicit start. Both are members of WslDistroRuntime; this header holds
// what they share and what tests adjust. Everything blocks.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "workspace/image/boot_diagnostics.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/runtime/deep_verify.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/image/image_migration.h"
#include "core/workspace/exec/image_stamp.h"
#include "workspace/image/workspace_import.h"
#include "workspace/stats/host_disk.h"

namespace td::workspace {

// A percentage and one line of the step log (the image download reports through it).
using BootProgressSink = std::function<void(double, const std::string&)>;

// While one exists the machine counts as booting; its end clears the flag, however the boot ends.
class BootGuard {
 public:
  BootGuard() = default;
  BootGuard(const BootGuard&) = delete;
  BootGuard& operator=(const BootGuard&) = delete;
  ~BootGuard();
};

struct LoggedBootOptions {
  // Host preparation; empty: ensure_host_ready with `prep`.
  std::function<std::expected<void, std::string>(const BootLineSink&)> host_ready;
  HostPrepOptions prep;
  std::chrono::milliseconds answer_limit{std::chrono::seconds(45)};
  BootWaitLimits boot;
  ImportTiming import;
  InstalledVersion::Options stamp;
  MigrationTiming migration;
  DeepVerify::Options verify;
  // What the deep verification reaches; empty: the workspace's own on the runtime's waits.
  std::function<DeepVerify::Boundaries()> verify_boundaries;
  // The drive a fresh install measures for room first, and the write check reads when the
  // workspace cannot write: this computer's in the program.
  HostDisk disk{};
};

// The trimmed content of "tessaren-session.txt" in the application data folder; none when it
// cannot be read or is blank.
std::optional<std::string> read_session_key();

// The error of both sequences when the registration query fails: an unanswered query says nothing
// about whether a machine is there, so nothing is installed over it.
std::string registration_unknown_error(const std::string& cause);

// Runs only after a successful migration: environment stamp, toolchain re-install and unit heal,
// each logged; never fails.
void post_migration_provision();
// Rewrites an older image's relay unit, reloads systemd and restarts the workspace's units.
std::string unit_heal_script();

}  // namespace td::workspace
