#include "setup/cascade/virgin_reset.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/container_binding.h"
#include "control/dispatcher.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/step_shots.h"
#include "core/setup/store/step_store.h"
#include "shell/app_config.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool present(std::string_view name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(base::dirs_path_pub(name), ec));
}

// 0 when the clock reads before 1970.
std::uint64_t unix_now(const base::Clock& clock) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

boost::asio::awaitable<control::DispatchResult> get_virgin_probe(const workspace::MachineQueries& owned,
                                                                control::RouteCall&) {
  auto job = [queries = owned] { return virgin_probe(false, queries); };
  auto probe = co_await base::post_blocking("virgin-probe", std::move(job));
  json answer = {{"ok", true}};
  for (const auto& [key, value] : probe.items()) answer[key] = value;
  co_return control::ok_json(answer);
}

boost::asio::awaitable<control::DispatchResult> get_virgin_reset_progress(control::RouteCall&) {
  co_return control::ok_json(read_virgin_progress());
}

boost::asio::awaitable<control::DispatchResult> get_screenshot_mode(control::RouteCall&) {
  co_return control::ok_json({{"ok", true}, {"screenshot_mode", screenshot_mode_on()}});
}

boost::asio::awaitable<control::DispatchResult> post_screenshot_mode(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  bool enabled = false;
  if (body->is_object()) {
    if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) enabled = it->get<bool>();
  }
  switch_screenshot_mode(enabled);
  base::log("[control] screenshot-mode set to {}", enabled ? "true" : "false");
  co_return control::ok_json(
      {{"ok", true},
       {"screenshot_mode", enabled},
       {"_hints",
        {{"note", "When ON, setup steps + rebuild write per-step PNGs to setup-shots/ (pull them into snapreel). "
                  "Default OFF. Survives the virgin-reset restart. Enabling clears prior setup-shots."},
         {"related", {"/setup/run-all", "/setup/virgin-reset", "/setup/run-step"}}}}});
}

constexpr std::string_view kRefused = "virgin_reset refused: missing confirmed_destructive:true";
constexpr std::string_view kLockedToast =
    "Setup is running its steps, Virgin Reset is locked until they finish (or fail), so a half-done step can't "
    "corrupt the reset.";

// A flag counts only as a JSON boolean.
bool flag(const json& options, std::string_view key, bool fallback) {
  if (!options.is_object()) return fallback;
  const auto it = options.find(key);
  return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

struct ResetFlags {
  bool screenshots = false;
  bool container = true;
  bool tarball = false;
  bool install_state = true;
  bool velk_token = false;
  bool claude_token = false;
  bool webview = true;
  bool discard_home = false;

  static ResetFlags of(const json& options) {
    ResetFlags f;
    f.screenshots = flag(options, "screenshots", false);
    f.container = flag(options, "container", true);
    const bool has_tarball = options.is_object() && options.contains("tarball");
    f.tarball = flag(options, has_tarball ? "tarball" : "image", false);
    f.install_state = flag(options, "install_state", true);
    f.velk_token = flag(options, "velk_token", false);
    f.claude_token = flag(options, "claude_token", false);
    f.webview = flag(options, "webview_storage", true) || flag(options, "vscode_state", true);
    f.discard_home = flag(options, "discard_home", false);
    return f;
  }
};

void emit(const shell::AppHandle& app, std::string_view event, const json& payload) {
  if (app) app->emit(event, payload);
}

// A stage of the reset, pictured while screenshot mode is on.
boost::asio::awaitable<void> shot(const shell::AppHandle& app, std::string id, std::string status,
                                  StepShotTiming timing, base::Clock& clock) {
  co_await capture_step_shot(app, 0, std::move(id), std::move(status), timing, clock);
}

// Adds the paths the next start deletes, once each; read and write failures are ignored.
void queue_for_deletion(const std::vector<fs::path>& paths) {
  const fs::path file = base::dirs_path_pub("pending-deletions.json");
  const auto lock = base::lock_file(file);
  json list = json::array();
  if (const auto text = base::read_text_file(file)) {
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    const bool texts = parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const json& item) {
                         return item.is_string();
                       });
    if (texts) list = std::move(parsed);
  }
  for (const fs::path& path : paths) {
    const std::string text = base::utf8_lossy(path.native());
    if (std::find(list.begin(), list.end(), json(text)) == list.end()) list.push_back(text);
  }
  [[maybe_unused]] const auto written = base::write_file_atomic(file, list.dump(2), 0600);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The workspace's Claude credentials, copied to the host so the rebuilt workspace is signed in;
// the content never reaches the log.
void back_up_claude_credentials(const workspace::MachineExec& exec, const base::Clock& clock) {
  virgin_progress("backup", "Backing up Claude credentials so you won't have to re-auth…", clock);
  const auto output = exec.dexec("cat /home/velk/.claude/.credentials.json 2>/dev/null");
  if (!output || output->find("accessToken") == std::string::npos) return;
  [[maybe_unused]] const auto written = base::write_file_atomic(
      base::dirs_path_pub("replay-claude-credentials.json"), std::string(base::trim(*output)), 0600);
}

// The work user's home, copied out before the machine goes; the error text when that failed.
// Guards against losing the user's projects to a reset asked for by an automated caller.
std::expected<void, std::string> back_up_home(const workspace::HomeCopy& backup, const base::Clock& clock) {
  const fs::path dir = backup.backup_dir();
  const fs::path archive = dir / fmt::format("Velk-Workspace-home-reset-{}.tar.gz", workspace::utc_stamp(clock));
  virgin_progress("backup", fmt::format("Saving a copy of your workspace files to {}…", base::utf8_lossy(archive.native())), clock);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::expected<void, std::string> saved =
      ec ? std::unexpected(ec.message()) : backup.export_home(archive);
  if (saved) return {};
  std::error_code removed;
  fs::remove(archive, removed);  // a partial archive is no copy
  const std::string line =
      fmt::format("could not save a copy of your workspace files ({}): the workspace machine was NOT removed",
                  saved.error());
  virgin_progress("workspace", "  ✗ " + line, clock);
  base::log("[virgin-reset] {}", line);
  return std::unexpected(line);
}


}  // namespace


namespace {

// What the reset removes, in order (blocking): whether the application must restart for the web
// views' state to go, or why the reset stopped.
std::expected<bool, std::string> wipe(const ResetFlags& f, const workspace::MachineExec& exec,
                                      const workspace::MachineRemoval& machine, const workspace::HomeCopy& home,
                                      const workspace::MachineQueries& queries, const base::Clock& clock) {
  if (f.claude_token) {
    remove_quietly(base::dirs_path_pub("replay-claude-credentials.json"));
  } else {
    back_up_claude_credentials(exec, clock);
  }

  if (f.container) {
    // Nothing to copy from a machine that is surely not there; an unanswered query copies.
    const auto registered = queries.registered();
    const bool absent = registered && !*registered;
    if (!f.discard_home && !absent) {
      if (auto saved = back_up_home(home, clock); !saved) return std::unexpected(saved.error());
    }
    virgin_progress("workspace", "Deleting the workspace; it rebuilds fresh on next launch…", clock);
    machine.terminate();
    if (auto removed = machine.unregister(); removed) {
      virgin_progress("workspace", "  ✓ Workspace machine removed: a fresh image will be imported (nothing pre-installed)", clock);
    } else {
      virgin_progress("workspace", fmt::format("  ⚠ unregister: {}", removed.error()), clock);
    }
    machine.forget_registration();
  }

  if (f.tarball) {
    if (machine.delete_cached_image()) {
      virgin_progress("tarball", "  ✓ Cached golden image deleted: the next set-up downloads it again", clock);
    } else {
      virgin_progress("tarball", "  • No cached tarball to delete", clock);
    }
  }

  if (f.install_state) {
    virgin_progress("install_state", "Clearing setup steps: all revert to pending…", clock);
    clear_state();
  }

  if (f.velk_token) {
    virgin_progress("velk_token",
                    "Removing the Velk session token + replay backup (you'll sign in to Velk again)…", clock);
    const fs::path session = base::dirs_path_pub("tessaren-session.txt");
    const fs::path replay = base::dirs_path_pub("replay-session.txt");
    remove_quietly(session);
    remove_quietly(replay);
    queue_for_deletion({session, replay});
  }

  bool restart_required = false;
  if (f.webview) {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && base::is_valid_utf8(local)) {
      const fs::path profile = fs::path(local) / std::string(shell::app_config().identifier) / "EBWebView";
      std::error_code ec;
      if (fs::exists(profile, ec) && !ec) {
        virgin_progress("vscode_state",
                        "Queuing the ENTIRE WebView2 browser state (all IndexedDB / cookies / localStorage / cache, "
                        "TD + code-server) for a clean wipe on restart…", clock);
        queue_for_deletion({profile});
        restart_required = true;
        virgin_progress("vscode_state",
                        "  ✓ Entire WebView2 profile queued, deleted before code-server loads, so nothing (incl. the "
                        "old editor tabs) can survive", clock);
      }
    }
  }

  return restart_required;
}

}  // namespace

boost::asio::awaitable<std::expected<json, std::string>> virgin_reset_wsl(shell::AppHandle app, json given,
                                                                         ResetPacing pacing) {
  const json& options = given;
  const auto confirmed = options.is_object() ? options.find("confirmed_destructive") : json::const_iterator();
  if (!options.is_object() || confirmed == options.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) {
    co_return std::unexpected(std::string(kRefused));
  }
  const ResetFlags f = ResetFlags::of(options);
  const ResetPauses& timing = pacing.pauses;
  if (f.screenshots) set_screenshot_mode(true);

  emit(app, "setup-panel-show", json::object());
  emit(app, "setup-show-virgin-reset", json::object());
  emit(app, "setup-set-virgin-options", options);
  co_await pacing.clock.sleep_for(timing.panel_shown);
  co_await shot(app, "virgin-1-panel", "SHOWN", timing.shots, pacing.clock);
  emit(app, "setup-show-virgin-progress", json::object());
  virgin_progress("starting", "Starting workspace virgin reset (fresh reimport)…", pacing.clock);
  co_await pacing.clock.sleep_for(timing.wiping_shown);
  co_await shot(app, "virgin-2-wiping", "RUNNING", timing.shots, pacing.clock);

  auto wiping = [f, exec = pacing.exec, removal = pacing.removal, home = pacing.home, queries = pacing.queries,
                 &clock = pacing.clock] {
    return wipe(f, exec, removal, home, queries, clock);
  };
  const std::expected<bool, std::string> wiped = co_await base::post_blocking("virgin-reset", std::move(wiping));
  if (!wiped) co_return std::unexpected(wiped.error());

  virgin_progress("complete", "Workspace virgin reset complete, relaunch Tessaren to rebuild the workspace from scratch", pacing.clock);
  co_await shot(app, "virgin-3-complete", "DONE", timing.shots, pacing.clock);
  co_await pacing.clock.sleep_for(timing.complete_shown);
  co_return json{{"ok", true},
                 {"runtime", "nspawn_host"},
                 {"reboot_required", false},
                 {"restart_required", *wiped},
                 {"terminal_profiles_removed", 0}};
}

boost::asio::awaitable<std::expected<json, std::string>> virgin_reset(shell::AppHandle app, json options,
                                                                     ResetPacing pacing) {
  // Held to the end, so that neither a running cascade nor one asked for meanwhile overlaps it.
  auto hold = try_hold_run_lock();
  if (!hold) {
    emit(app, "td-toast", {{"type", "warning"}, {"message", kLockedToast}});
    co_return std::unexpected(std::string(kLockedBySetup));
  }
  auto result = co_await virgin_reset_wsl(app, std::move(options), pacing);
  if (!result) co_return result;
  [[maybe_unused]] const auto marked = base::write_file_atomic(base::dirs_path_pub("wsl-rebuild-pending.flag"), "1", 0644);
  virgin_progress("restarting", "Restarting Tessaren to rebuild the workspace…", pacing.clock);
  emit(app, "setup-virgin-completed", {{"restart_required", true}, {"restarting", true}});
  co_await pacing.clock.sleep_for(pacing.pauses.before_restart);
  if (app) app->restart();
  co_return result;
}

void virgin_progress(std::string_view step, std::string_view detail, const base::Clock& clock) {
  const json record = {{"current_step", step}, {"detail", detail}, {"ts", unix_now(clock)}};
  [[maybe_unused]] const auto written =
      base::write_file_atomic(base::dirs_path_pub("virgin-reset-progress.json"), record.dump(), 0644);
}

json read_virgin_progress() {
  if (const auto text = base::read_text_file(base::dirs_path_pub("virgin-reset-progress.json"))) {
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) return parsed;
  }
  return {{"current_step", "idle"}, {"detail", ""}};
}

void set_screenshot_mode(bool enabled) {
  const fs::path flag = base::dirs_path_pub("screenshot-mode.flag");
  if (enabled) {
    [[maybe_unused]] const auto written = base::write_file_atomic(flag, "1", 0644);
  } else {
    std::error_code ec;
    fs::remove(flag, ec);
  }
}

bool screenshot_mode_on() { return present("screenshot-mode.flag"); }

void switch_screenshot_mode(bool enabled) {
  set_screenshot_mode(enabled);
  if (!enabled) return;
  const fs::path shots = base::dirs_path_pub("setup-shots");
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(shots, ec))) {
    for (auto it = fs::directory_iterator(shots, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() == fs::file_type::regular) fs::remove(it->path(), entry_ec);
    }
  }
  fs::create_directories(shots, ec);
}

nlohmann::ordered_json virgin_probe(bool with_tarball, const workspace::MachineQueries& queries) {
  nlohmann::ordered_json probe;
  probe["install_state"] = present("setup-steps.json") || present("setup-state.txt");
  probe["velk_token"] = present("tessaren-session.txt") || present("replay-session.txt");
  probe["claude_token"] = present("replay-claude-credentials.json");
  const auto registered = queries.registered();
  probe["container"] = registered.value_or(false);
  probe["container_name"] = control::get_container_name();
  if (with_tarball) probe["tarball"] = workspace::cached_tarball_exists();
  return probe;
}

void install_setup_panel_routes(const workspace::MachineQueries& queries) {
  control::install_route_handlers({
      {control::keys::kGetSetupVirginProbe, control::bind_route(&get_virgin_probe, queries)},
      {control::keys::kGetVirginResetProgress, &get_virgin_reset_progress},
      {control::keys::kGetSetupScreenshotMode, &get_screenshot_mode},
      {control::keys::kPostSetupScreenshotMode, &post_screenshot_mode},
  });
}

}  // namespace td::setup
