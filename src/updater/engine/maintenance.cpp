// The maintenance commands the pages call beside the updater's: the workspace machine's status,
// start and stop, disk reclaim, start at login and About.
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/build_info.h"
#include "base/json_file.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "core/bridge/bridge.h"
#include "health/recovery/disk_reclaim.h"
#include "setup/cascade/cascade.h"
#include "core/workspace/exec/vscode_commands.h"
#include "workspace/runtime/runtime.h"
#include "core/desktop/desktop.h"
#include "core/telemetry/telemetry.h"
#include "updater/engine/engine.h"

namespace td::updater {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// Package, bridge version, bridge endpoint and bridge path become null when they are not known,
// while the program's own path becomes an empty string.
json about_info(LinuxKind kind) {
  const auto& info = base::build_info();
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  json package = nullptr;
  switch (kind) {
    case LinuxKind::Deb: package = ".deb (apt)"; break;
    case LinuxKind::Rpm: package = ".rpm"; break;
    case LinuxKind::AppImage: package = "AppImage"; break;
    case LinuxKind::Unknown: break;
  }
  json td = json::object();
  td["version"] = info.version;
  td["sha"] = info.sha;
  // The build info carries this flag as text; anything but "true" counts as false.
  td["dirty"] = std::string_view(info.dirty) == "true";
  td["build_time"] = info.local;
  td["build_epoch"] = info.epoch;
  td["profile"] = "release";
  // The release tier as telemetry reports it; the last check's tier until telemetry is wired in.
  td["channel"] = telemetry::current_tier();
  td["signed"] = false;
  td["package"] = package;
  // error still holds the outcome of read_symlink here. The fs::exists call further down reuses
  // the variable, so this line has to stay above it.
  td["path"] = error ? std::string() : base::utf8_lossy(exe.string());

  json vd = json::object();
  const auto status = bridge::status();
  vd["reachable"] = status.has_value();
  // Reachable and versioned are separate facts: an answer that is no object, or has no text under
  // the key, leaves reachable true and this null.
  vd["version"] = status && status->is_object() && base::json_text(*status, "version") ? json(*base::json_text(*status, "version")) : json(nullptr);
  vd["endpoint"] = status && status->is_object() && base::json_text(*status, "endpoint") ? json(*base::json_text(*status, "endpoint")) : json(nullptr);
  vd["path"] = nullptr;
  if (const char* home = std::getenv("HOME")) {
    const fs::path appimage = fs::path(home) / ".local/share/velk-bridge-app/velk-bridge-app.AppImage";
    if (fs::exists(appimage, error)) vd["path"] = base::utf8_lossy(appimage.string());
  }
  vd["signed"] = false;

  json links = json::object();
  links["td_repo"] = "https://github.com/velk-ai/tessaren-desktop";
  links["td_wiki_v1"] = "https://wiki.velk.dev/apps/tessaren-desktop";
  links["td_wiki_v2"] = "https://wiki2.velk.dev/apps/tessaren-desktop";
  links["vd_repo"] = "https://github.com/velk-ai/velk-bridge-cli";
  links["vd_wiki_v1"] = "https://wiki.velk.dev/apps/velk-bridge-cli";
  links["vd_wiki_v2"] = "https://wiki2.velk.dev/apps/velk-bridge-cli";
  return json{{"td", td}, {"vd", vd}, {"links", links}};
}

// Common ending of the container commands: the status as JSON, or the runtime's error text
// unchanged.
std::expected<json, std::string> status_answer(const std::expected<workspace::ContainerStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return json(workspace::to_json(*status));
}

}  // namespace

// The runtime is chosen on first use, and call_once makes racing first callers wait for that one
// choice. If select_runtime throws, the next call tries again. The reference points at a member,
// so code that may outlast the Updater has to copy the shared_ptr.
const std::shared_ptr<const workspace::WorkspaceRuntime>& Updater::runtime() const {
  std::call_once(runtime_made_, [this] { runtime_ = workspace::select_runtime(boundaries_.waits, boundaries_.runner); });
  return runtime_;
}

// The outer nullopt means that the name is none of these commands. Otherwise the inner value is
// the command's answer, with JSON null where there is nothing to report, or the inner error says
// why it failed.
std::optional<std::expected<json, std::string>> Updater::answer_maintenance_command(std::string_view name, const json& args,
                                                                           const shell::AppHandle& app) {
  if (name == "get_container_status") return status_answer(runtime()->get_status());
  if (name == "start_container" || name == "stop_container") {
    const bool start = name == "start_container";
    // While setup runs, start and stop are refused in two ways: a toast tells the user, and the
    // error answers the calling page. The status can still be read, as it is answered above this
    // check.
    if (setup::cascade_running()) {
      app->emit("td-toast",
                json{{"message", start ? "Setup is running its steps, the workspace is managed by setup right now. "
                                         "Container controls unlock when it finishes."
                                       : "Setup is running its steps, stopping or restarting the workspace now would "
                                         "break it mid-flight. Container controls unlock when setup finishes."},
                     {"type", "warning"}});
      return std::unexpected(std::string(setup::kLockedBySetup));
    }
    if (start) return status_answer(runtime()->start());
    if (auto stopped = runtime()->stop(); !stopped) return std::unexpected(stopped.error());
    return json(nullptr);
  }
  // The lambda captures its own copy of the shared_ptr, so the runtime stays alive for work that
  // is still going after the wait has given up at 600 s.
  if (name == "setup_and_start") {
    // The set-up work runs on; past the limit the page gets the status as it stands.
    auto done = base::wait_blocking_within("setup_and_start", std::chrono::seconds(600),
                                           [held = runtime()](std::stop_token) { return held->setup_and_start(); });
    // A filled done says only that the work returned in time; it may hold an error, which
    // status_answer passes on.
    if (done) {
      base::log("[setup] setup_and_start completed");
      return status_answer(std::move(*done));
    }
    base::log("[setup] setup_and_start timed out after 10min, returning partial status");
    return status_answer(runtime()->get_status());
  }
  if (name == "get_editor_last_folder") {
    auto folder = workspace::editor_last_folder();
    // Only an absolute path is passed on; no folder, or text without a leading slash, gives null.
    if (folder && folder->starts_with('/')) return json(*folder);
    return json(nullptr);
  }
  if (name.starts_with("disk_reclaim_")) {
    health::DiskReclaim* const reclaim = boundaries_.disk_reclaim;
    // Tested for the whole prefix before the exact name, so even an unknown disk_reclaim_ name
    // gets this error when there is no reclaim object. With one present, an unknown name falls
    // through to nullopt at the end.
    if (!reclaim) return std::unexpected(std::string("there is no disk reclaim in this program"));
    if (name == "disk_reclaim_estimate") return reclaim->estimate();
    if (name == "disk_reclaim_start") {
      if (auto started = reclaim->start(); !started) return std::unexpected(started.error());
      return json(nullptr);
    }
    if (name == "disk_reclaim_status") return health::reclaim_status_json(reclaim->status());
    if (name == "disk_reclaim_answer") {
      reclaim->answer(base::json_true(args, "shutdown"));
      return json(nullptr);
    }
  }
  // Start at login is the desktop integration's: one policy file, one marker, one autostart entry.
  if (name == "set_launch_on_boot") {
    desktop::set_launch_on_boot_by_user(base::json_true(args, "enabled"));
    return json(nullptr);
  }
  if (name == "launch_on_boot_sync") return desktop::launch_on_boot_sync(base::json_true(args, "stored"));
  if (name == "get_about_info") return about_info(kind());
  return std::nullopt;
}

}  // namespace td::updater
