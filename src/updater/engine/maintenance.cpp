// The maintenance commands the pages call beside the updater's: the workspace machine's status,
// start and stop, disk reclaim, start at login and About.
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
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
#include "bridge/bridge.h"
#include "health/recovery/disk_reclaim.h"
#include "setup/cascade/cascade.h"
#include "workspace/editor/vscode_commands.h"
#include "workspace/runtime/runtime.h"
#include "shell/desktop_entry.h"
#include "updater/engine/engine.h"

namespace td::updater {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

fs::path policy_path() { return td_data_dir() / "launch-on-boot-policy.json"; }

json load_policy() {
  auto file = base::read_json_file(policy_path());
  if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return json::object();
  return file.value;
}

bool setting_in_force(const json& policy) {
  if (const json* choice = base::json_member(policy, "user_choice"); choice && choice->is_boolean()) {
    return choice->get<bool>();
  }
  const json* automatic = base::json_member(policy, "auto_on");
  return automatic && automatic->is_boolean() && automatic->get<bool>();
}

bool has_user_choice(const json& policy) {
  const json* choice = base::json_member(policy, "user_choice");
  return choice && !choice->is_null();
}

std::string policy_note(const json& policy) {
  if (has_user_choice(policy)) return "";
  const json* automatic = base::json_member(policy, "auto_on");
  const auto at = base::json_text(policy, "auto_at");
  if (!automatic || !automatic->is_boolean() || !automatic->get<bool>() || !at) return "";
  return fmt::format(
      "Turned on automatically on {} because this computer joined your Velk mesh, so your other machines can reach it.",
      at->substr(0, 10));
}

void save_policy(json policy) {
  policy["effective"] = setting_in_force(policy);
  policy["note"] = policy_note(policy);
  std::error_code ignored;
  fs::create_directories(td_data_dir(), ignored);
  (void)base::write_file_atomic(policy_path(), policy.dump(), 0600);
}

void write_marker(bool on) {
  std::error_code ignored;
  fs::create_directories(td_data_dir(), ignored);
  (void)base::write_file_atomic(td_data_dir() / "launch-on-boot", on ? "1" : "0", 0600);
}

json about_info() {
  const auto& info = base::build_info();
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  json package = nullptr;
  switch (install_host().get()->kind()) {
    case LinuxKind::Deb: package = ".deb (apt)"; break;
    case LinuxKind::Rpm: package = ".rpm"; break;
    case LinuxKind::AppImage: package = "AppImage"; break;
    case LinuxKind::Unknown: break;
  }
  json td = json::object();
  td["version"] = info.version;
  td["sha"] = info.sha;
  td["dirty"] = std::string_view(info.dirty) == "true";
  td["build_time"] = info.local;
  td["build_epoch"] = info.epoch;
  td["profile"] = "release";
  // The release tier as telemetry reports it; the last check's tier until telemetry is wired in.
  td["channel"] = shared_status()->copy().tier;
  td["signed"] = false;
  td["package"] = package;
  td["path"] = error ? std::string() : base::utf8_lossy(exe.string());

  json vd = json::object();
  const auto status = bridge::status();
  vd["reachable"] = status.has_value();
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

const std::shared_ptr<const workspace::WorkspaceRuntime>& runtime() {
  static const std::shared_ptr<const workspace::WorkspaceRuntime> chosen = workspace::select_runtime();
  return chosen;
}

std::expected<json, std::string> status_answer(const std::expected<workspace::ContainerStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return json(workspace::to_json(*status));
}

constexpr const char* kLocked = "locked: setup steps are running";

}  // namespace

std::optional<std::expected<json, std::string>> answer_maintenance_command(std::string_view name, const json& args,
                                                                           const shell::AppHandle& app) {
  if (name == "get_container_status") return status_answer(runtime()->get_status());
  if (name == "start_container" || name == "stop_container") {
    const bool start = name == "start_container";
    if (setup::cascade_running()) {
      app->emit("td-toast",
                json{{"message", start ? "Setup is running its steps, the workspace is managed by setup right now. "
                                         "Container controls unlock when it finishes."
                                       : "Setup is running its steps, stopping or restarting the workspace now would "
                                         "break it mid-flight. Container controls unlock when setup finishes."},
                     {"type", "warning"}});
      return std::unexpected(std::string(kLocked));
    }
    if (start) return status_answer(runtime()->start());
    if (auto stopped = runtime()->stop(); !stopped) return std::unexpected(stopped.error());
    return json(nullptr);
  }
  if (name == "setup_and_start") {
    // The set-up work runs on; past the limit the page gets the status as it stands.
    auto work = std::make_shared<std::promise<std::expected<workspace::ContainerStatus, std::string>>>();
    auto done = work->get_future();
    base::spawn_blocking("setup_and_start", [work, held = runtime()] { work->set_value(held->setup_and_start()); });
    if (done.wait_for(std::chrono::seconds(600)) == std::future_status::ready) {
      base::log("[setup] setup_and_start completed");
      return status_answer(done.get());
    }
    base::log("[setup] setup_and_start timed out after 10min, returning partial status");
    return status_answer(runtime()->get_status());
  }
  if (name == "get_editor_last_folder") {
    auto folder = workspace::editor_last_folder();
    if (folder && folder->starts_with('/')) return json(*folder);
    return json(nullptr);
  }
  if (name == "disk_reclaim_estimate") return health::disk_reclaim_estimate();
  if (name == "disk_reclaim_start") {
    if (auto started = health::disk_reclaim_start(); !started) return std::unexpected(started.error());
    return json(nullptr);
  }
  if (name == "disk_reclaim_status") return health::reclaim_status_json(health::disk_reclaim_status());
  if (name == "disk_reclaim_answer") {
    health::disk_reclaim_answer(base::json_true(args, "shutdown"));
    return json(nullptr);
  }
  if (name == "set_launch_on_boot") {
    const bool enabled = base::json_true(args, "enabled");
    json policy = load_policy();
    policy["user_choice"] = enabled;
    policy["user_at"] = rfc3339_now();
    save_policy(policy);
    base::log("[launch-on-boot] the user chose {} in Settings (remembered; Tessaren never changes it)",
              enabled ? "ON" : "OFF");
    write_marker(enabled);
    shell::linux_autostart_apply(enabled);
    return json(nullptr);
  }
  if (name == "launch_on_boot_sync") {
    const bool stored = base::json_true(args, "stored");
    json policy = load_policy();
    std::error_code error;
    (void)fs::status(policy_path(), error);
    if (error && stored) {
      policy["user_choice"] = true;
      policy["user_at"] = "before the mesh policy";
      save_policy(policy);
    }
    const bool on = setting_in_force(policy);
    write_marker(on);
    shell::linux_autostart_apply(on);
    const std::string source = has_user_choice(policy) ? "user" : on ? "mesh" : "default";
    return json{{"enabled", on}, {"note", policy_note(policy)}, {"source", source}};
  }
  if (name == "get_about_info") return about_info();
  return std::nullopt;
}

}  // namespace td::updater
