#pragma once

// The updater's working parts: the update check and the fleet check-in, staging a verified
// installer, installing it, the supervisor and the check-now paths, the relaunch and the pages'
// commands. Installed into updater::engine() from entry/services.cpp.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/lifecycle/relaunch.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "net/http_client.h"
#include "shell/app_shell.h"
#include "core/telemetry/telemetry.h"
#include "core/updater/release.h"
#include "core/updater/status.h"
#include "core/updater/updater.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "health/recovery/disk_reclaim.h"
#include "webview/eval/frame_eval.h"
#include "workspace/runtime/runtime.h"

namespace td::updater {

// The computer as the installer sees it: the install kind, the package tools and the programs it
// runs; a test puts private roots and recorders here.
struct InstallHost {
  std::function<LinuxKind()> kind = linux_install_kind;
  // Runs a program (no shell): how it ended, or why it could not start.
  std::function<std::expected<base::ChildResult, std::string>(const std::vector<std::string>& argv,
                                                              std::optional<std::chrono::milliseconds> limit)>
      run;
  std::function<bool(const std::filesystem::path&)> exists;
  // The "/proc" folder whose processes count as other package tools.
  std::filesystem::path proc = "/proc";
  // The root tools (sudo is looked up on PATH; pkexec has its fixed place).
  std::string sudo = "sudo";
  std::string pkexec = "/usr/bin/pkexec";
};
// This computer's: its install kind, its programs run without a shell, its files.
InstallHost system_install_host();

// The relaunch of an update as this process and host give it: the new build gets three watched
// starts, and its unit is named apart from a restart's.
app::RelaunchHost update_relaunch_host();

// The one status of this process (created at first use with this build's version).
StatusHandle shared_status();

// ---- the release service ----------------------------------------------------------------------

// The built-in manifest addresses on the maker's wiki service.
std::string public_manifest_url();
std::string insiders_manifest_url();
// TD_LINUX_VERSION_JSON_URL when it holds more than blanks, else the Linux manifest's address.
std::string linux_json_url();
// The signed-in session ("tessaren-session.txt", trimmed); none when missing or empty.
std::optional<std::string> session_token();

// A GET or POST over https only (the address and every redirect); the session goes only to the
// maker's origins, never along a redirect to another origin.
struct UpdaterRequest {
  std::string method = "GET";
  std::string url{};
  std::string body{};
  bool with_session = false;
  std::chrono::milliseconds timeout{15'000};
  std::function<bool(const net::ResponseHead&)> on_head{};
  std::function<bool(std::string_view)> on_body{};
};
std::expected<net::HttpResponse, net::HttpFailure> updater_exchange(UpdaterRequest request);
// The session is offered to this address (the maker's wiki service or the Linux manifest's origin).
bool session_origin(std::string_view url);

// ---- the check ---------------------------------------------------------------------------------

// Records a notice id in the seen list: false when it was there already.
bool note_notice_seen(const std::string& id);

// ---- staging -----------------------------------------------------------------------------------

struct StagedMarker {
  std::string version;
  std::string path;
  std::string sha256;
};
std::optional<StagedMarker> read_staged_marker();
std::filesystem::path staged_marker_path();
// The file is inside a staging folder of ours, is a plain file of ours, and hashes to the marker's
// (and the manifest's, when given) SHA-256.
bool staged_file_ok(const StagedMarker& marker, const std::optional<std::string>& manifest_sha);
// This process's staging folder: made once, owner-only, under the temporary directory.
std::expected<std::filesystem::path, std::string> staging_folder();
// Whether a folder is a staging folder of ours (not a link, ours, owner-only, our name).
bool our_staging_folder(const std::filesystem::path& folder);
// Where this kind's installer of this version is kept in the staging folder.
std::string installer_file_name(const PlatformInfo& info, const std::string& version, LinuxKind kind);

// Downloads and verifies the installer (blocking): its bytes' file in the staging folder and its
// SHA-256.
struct Downloaded {
  std::filesystem::path path;
  std::string sha256;
};
// Staging reports progress with "update-stage-progress"; the one-pass install reports none and
// words its refusals as its own.
enum class DownloadFor { stage, install };

// ---- installing --------------------------------------------------------------------------------

std::optional<std::vector<std::string>> linux_pkg_install_argv(LinuxKind kind, const std::string& path,
                                                                bool dnf_present);
bool pkg_lock_busy(std::string_view text);
bool sudo_refused(std::string_view text);
std::vector<std::string> other_pkg_tools(const std::filesystem::path& proc);
std::string install_output_summary(const base::ChildResult& result);

// The relaunch record, read back by the announcement at the next start.
void write_relaunch_record(const std::string& from, const std::string& to);

// ---- the updater -------------------------------------------------------------------------------

// The check, staging, install and relaunch of this process, with the supervisor's state.
class Updater {
 public:
  struct Options {
    std::chrono::milliseconds first_check_delay{20'000};
    std::chrono::milliseconds check_request_timeout{15'000};
    std::chrono::milliseconds download_timeout{180'000};
    std::chrono::milliseconds click_recheck_limit{10'000};
    std::chrono::milliseconds check_now_coalesce{20'000};
    std::chrono::milliseconds progress_every{250};
    std::chrono::milliseconds lock_wait{10'000};
    std::chrono::milliseconds retry_pause{5'000};
    std::chrono::milliseconds pkexec_limit{900'000};
    std::chrono::milliseconds cascade_poll{15'000};
    std::chrono::milliseconds relaunch_pause{800};
    std::chrono::milliseconds forced_exit_after{10'000};
    std::chrono::milliseconds editor_save_pause{3'000};
    std::chrono::milliseconds announce_delay{8'000};
    std::chrono::milliseconds idle_poll{60'000};
  };
  struct Boundaries {
    base::Clock& clock;
    // What the workspace runtime the maintenance page's container commands drive brings the
    // services up on, and the runner its machine commands go through; they live for the process.
    const workspace::ServiceWaits& waits;
    workspace::ManagementRunner& runner;
    // Where the update's stages and the check-in's hardware facts are reported; it lives for the
    // process.
    telemetry::Sender& telemetry;
    InstallHost host = system_install_host();
    // What happens after a successful install; blocks until the shell was asked to exit. Empty:
    // the relaunch into the new build and the exit.
    std::function<void(const shell::AppHandle&, const std::string& version)> relaunch_and_exit{};
    // The workspace machine, where the insiders' skill package is kept installed, and the editor's
    // route, which answers the editor's versions for the fleet check-in (entry hands the program's,
    // bound to its extension settings).
    workspace::MachineExec machine{};
    workspace::EditorRoute editor{};
    // The disk-reclaim job the maintenance page's commands read and drive; none: those commands
    // answer that there is no disk reclaim here.
    health::DiskReclaim* disk_reclaim = nullptr;
    // The frame bus the editor's page is unloaded over before an install (entry/ hands the
    // program's; none: no page answers, and the install goes on without the save).
    webview::FrameBus frames{};
  };
  explicit Updater(Boundaries boundaries) : Updater(std::move(boundaries), Options{}) {}
  Updater(Boundaries boundaries, Options options);

  // ---- the check (these block: call them from the blocking pool) ----
  // One update check.
  std::expected<UpdaterStatus, std::string> check_for_update(const shell::AppHandle& app, const StatusHandle& status,
                                                             const std::string& current_version);
  // Keeps the insiders' skill package installed in the workspace (at most once a day after a
  // success, one run at a time); returns at once.
  void converge_insiders_skills();
  // The editor's versions in the workspace ("editor-versions.json", refreshed from the workspace
  // when it is a day old): an object of code_server, vscode, engine_floor and image, or null.
  nlohmann::json editor_versions_cached();
  // The check-in body of the fleet endpoint.
  nlohmann::json fleet_body(const std::string& version, const std::string& tier);
  // The fleet check-in; logs and emits "fleet-notice" for a notice not yet seen.
  void fleet_check_in(const shell::AppHandle& app, const std::string& fleet_url, const nlohmann::json& body);

  // ---- staging ----
  std::optional<std::string> manifest_installer_sha(const StatusHandle& status) const;
  std::expected<Downloaded, std::string> download_verified(const shell::AppHandle& app, const PlatformInfo& info,
                                                           const std::string& version, DownloadFor use);
  // Stages the cached manifest's installer ahead of time.
  std::expected<void, std::string> download_and_stage(const shell::AppHandle& app, const std::string& current_version,
                                                      const StatusHandle& status);

  // ---- installing and applying ----
  // Installs the verified installer over the running copy and records its SHA-256.
  std::expected<void, std::string> linux_install(const shell::AppHandle& app, const std::filesystem::path& installer);
  std::expected<void, std::string> apply_staged(const shell::AppHandle& app, const StatusHandle& status);
  // Fetches, verifies, installs and relaunches in one pass; with wait_for_idle, the installer
  // waits (up to 12 hours) until no AI agent is mid-turn.
  std::expected<void, std::string> download_and_install(const shell::AppHandle& app, const std::string& current_version,
                                                        const StatusHandle& status, bool wait_for_idle = false);
  std::expected<UpdaterStatus, std::string> check_now_inner(const shell::AppHandle& app, const StatusHandle& status);
  // Unloads the editor page so that the editor saves its open files: the page's address, or none
  // when it could not be evaluated.
  std::optional<std::string> save_editor_before_update();
  // The announcement at the next start.
  boost::asio::awaitable<void> announce_after_relaunch(shell::AppHandle app);

  // The workspace machine's commands, disk reclaim, start at login and About: the answer, or none
  // for a command that is not one of these.
  std::optional<std::expected<nlohmann::json, std::string>> answer_maintenance_command(std::string_view name,
                                                                                      const nlohmann::json& args,
                                                                                      const shell::AppHandle& app);

  // The parts above, whole, as the entry puts them into updater::engine(): the supervisor and the
  // after-update announcement as tasks, the pages' check and apply on the blocking pool.
  Engine engine_parts();

 private:
  // The supervisor's wake-up after a change of the signed-in user: one pending signal at most.
  struct IdentityNotify {
    std::mutex mutex;
    bool pending = false;
    std::shared_ptr<boost::asio::steady_timer> waiting;
  };
  // The insiders' skill convergence: when it last succeeded (Unix seconds) and whether one runs.
  // Shared with the run on the blocking pool, which may end after a test's updater.
  struct SkillsConvergence {
    std::atomic<std::uint64_t> converged_at{0};
    std::atomic<bool> running{false};
  };

  LinuxKind kind() const { return boundaries_.host.kind(); }
  void relaunch_and_exit(const shell::AppHandle& app, const std::string& version);
  std::expected<void, std::string> install_package(const shell::AppHandle& app, const std::filesystem::path& installer);
  void follow_up(const shell::AppHandle& app, const StatusHandle& status, const std::string& version, bool automatic);
  boost::asio::awaitable<void> supervise(shell::AppHandle app, StatusHandle status, std::string version);
  void give_identity_signal();
  boost::asio::awaitable<bool> wait_interval_or_identity(std::chrono::milliseconds interval);
  std::expected<nlohmann::json, std::string> answer(std::string_view name, const nlohmann::json& args,
                                                    const shell::AppHandle& app);
  // The runtime of this build on the handed waits, made on the first container command and kept.
  const std::shared_ptr<const workspace::WorkspaceRuntime>& runtime() const;

  Boundaries boundaries_;
  Options options_;
  std::atomic<bool> check_in_flight_{false};
  std::atomic<std::uint64_t> last_check_ms_{0};
  IdentityNotify identity_;
  std::shared_ptr<SkillsConvergence> skills_ = std::make_shared<SkillsConvergence>();
  mutable std::once_flag runtime_made_;
  mutable std::shared_ptr<const workspace::WorkspaceRuntime> runtime_;
};

}  // namespace td::updater
