/*
 * Carries an update from the check to the running new build. A supervisor coroutine checks at
 * intervals and hands a found update to a blocking follow-up, which either installs it or stages
 * it for a later click; the pages' commands and events enter through the same check and apply
 * steps. These paths share the process-wide status, whose installing flag keeps two one-pass
 * installs from overlapping, and manual checks add an in-flight flag and a time stamp. A
 * successful install ends in relaunch_and_exit, which leaves a record on disk that the next
 * process reads once to announce the new version.
 */
#include "updater/engine/engine.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/ai/ai.h"
#include "app/lifecycle/relaunch.h"
#include "base/build_info.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "setup/cascade/cascade.h"
#include "core/setup/store/derived_state.h"
#include "core/telemetry/telemetry.h"
#include "core/updater/updater.h"
#include "webview/eval/editor_unload.h"

namespace td::updater {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// The version that staged and published versions are compared with. The relaunch record and the
// failure report in follow_up use the raw build version instead.
std::string own_version() { return own_update_version(std::string(base::build_info().version)); }

}  // namespace

// The boundaries hold references to the clock, the waits, the runner and the telemetry sender, so
// those must outlive this object and the tasks it starts.
Updater::Updater(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

// Sets the flag first and then cancels a wait that is under way. With no wait going the flag stays
// set, and the next wait_interval_or_identity returns at once. Several signals before that
// collapse into one extra check.
void Updater::give_identity_signal() {
  auto& notify = identity_;
  std::lock_guard lock(notify.mutex);
  notify.pending = true;
  if (notify.waiting) notify.waiting->cancel();
}

// Waits the interval, or less when a signal comes (kept when it came before): whether it came.
boost::asio::awaitable<bool> Updater::wait_interval_or_identity(std::chrono::milliseconds interval) {
  auto& notify = identity_;
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, interval);
  {
    // This lock covers just the flag and the hand-over of the timer. It must be released before
    // the co_await below: held across it, it would block give_identity_signal for hours, and the
    // coroutine may resume on another thread.
    std::lock_guard lock(notify.mutex);
    if (notify.pending) {
      notify.pending = false;
      co_return true;
    }
    notify.waiting = timer;
  }
  // Cancelling the timer completes the wait with an error; redirect_error puts it here instead of
  // throwing. The value is not needed, because the pending flag tells a signal from an expired
  // interval.
  boost::system::error_code ignored;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  std::lock_guard lock(notify.mutex);
  notify.waiting.reset();
  // Read and cleared under one lock, so a signal that lands just as the interval runs out is
  // reported by this wait and does not cause a second check.
  const bool signalled = notify.pending;
  notify.pending = false;
  co_return signalled;
}

// Runs on the blocking pool, since it can sleep for hours. Automatic mode downloads, waits for
// idle agents and installs; otherwise the installer is only staged, except when set-up was never
// completed.
void Updater::follow_up(const shell::AppHandle& app, const StatusHandle& status, const std::string& version, bool automatic) {
  auto done = automatic ? download_and_install(app, version, status, true) : download_and_stage(app, version, status);
  if (!done) {
    base::log("Updater {}: {}", automatic ? "auto-install" : "background-stage", done.error());
    // The manifest can be absent when the failure came before one was cached; the event then
    // carries an empty target version.
    const UpdaterStatus known = status->copy();
    telemetry::update_event(boundaries_.telemetry, "failed", std::string(base::build_info().version),
                            known.manifest ? known.manifest->version : std::string(), done.error());
    return;
  }
  // On success the automatic path has already installed and asked for the exit, so there is
  // nothing staged to apply.
  if (automatic) return;
  // A set-up that never finished may need the fixes of the staged build: once no set-up run is
  // going, apply it at once.
  for (int look = 0; look < 120 && setup::cascade_running(); ++look) boundaries_.clock.block_for(options_.cascade_poll);
  // The loop above gives up after 120 looks, 30 minutes at the default 15 s, so cascade_running is
  // asked again here: installing under a live set-up run would pull the program away from it. The
  // file and the derived state must both say that set-up is unfinished.
  if (!std::filesystem::exists(base::dirs_path_pub("setup-ever-completed.json")) && !setup::cascade_running() &&
      setup::derived_setup_state_wsl(boundaries_.clock) != "complete") {
    base::log("[updater] setup is not complete and nothing is running: applying the staged update now so the fixes "
              "in it can finish setup");
    if (auto applied = apply_staged(app, status); !applied) {
      base::log("[updater] applying the staged update during setup failed: {}", applied.error());
    }
  }
}

// Loops for the life of the process. The mode is read anew in each round, so a changed setting
// takes effect at the next check without a restart.
boost::asio::awaitable<void> Updater::supervise(shell::AppHandle app, StatusHandle status, std::string version) {
  telemetry::update_after_launch(boundaries_.telemetry, version);
  co_await boundaries_.clock.sleep_for(options_.first_check_delay);
  while (true) {
    const UpdateMode mode = read_update_mode();
    if (mode == UpdateMode::Off) {
      base::log("Updater check skipped (update_mode = off)");
    } else {
      auto check = [this, app, status, version] { return check_for_update(app, status, version); };
      // The check blocks, so it runs on the blocking pool while this coroutine is suspended.
      auto result = co_await base::post_blocking("update check", std::move(check));
      if (!result) {
        base::log("Update check failed: {}", result.error());
      } else if (result->update_available) {
        // Not awaited: an automatic install may wait up to 12 hours for idle agents, and the 4 or
        // 8 hour check rhythm goes on meanwhile. The captures are copies because the task outlives
        // this round.
        base::spawn_blocking("update follow-up", [this, app, status, version, automatic = mode == UpdateMode::Auto] {
          follow_up(app, status, version, automatic);
        });
      }
    }
    const auto interval = status->copy().tier == "insiders" ? std::chrono::hours(8) : std::chrono::hours(4);
    if (co_await wait_interval_or_identity(interval)) {
      base::log("[updater] signed-in user changed, checking now so the fleet ping carries who this is");
    }
  }
}

StatusHandle shared_status() {
  // A function-local static is initialised once even when several threads arrive together, so
  // every caller gets a handle to the same object.
  static const StatusHandle status = [] {
    UpdaterStatus start;
    start.current_version = own_version();
    return std::make_shared<SharedStatus>(std::move(start));
  }();
  return status;
}

// The manual check, blocking. It returns an error while another manual check runs, the known
// status when the last one was very recent, and otherwise the result of a new check.
std::expected<UpdaterStatus, std::string> Updater::check_now_inner(const shell::AppHandle& app,
                                                                  const StatusHandle& status) {
  // The exchange claims the flag in one step: of two simultaneous callers, just one sees false and
  // goes on. Each return below this point has to set it back, or manual checks stay refused.
  if (check_in_flight_.exchange(true)) {
    base::log("[updater] Check now ignored: a check is already in flight");
    return std::unexpected(std::string("check already in flight"));
  }
  const std::uint64_t now = boundaries_.clock.unix_ms();
  const std::uint64_t last = last_check_ms_.load();
  const auto coalesce = static_cast<std::uint64_t>(options_.check_now_coalesce.count());
  // Zero means no manual check yet. With the default 20000 ms and a last check at 100000, a call
  // at 115000 is 15000 ms later and gets the known status, while one at 120000 checks again. A
  // clock that was set back counts as no time passed, which avoids unsigned wrap-around.
  if (last != 0 && (now < last ? 0 : now - last) < coalesce) {
    check_in_flight_ = false;
    base::log("[updater] Check now coalesced: the last check was under 20s ago");
    return status->copy();
  }
  // Stamped before the check runs, so a failed check opens the window too; a repeat inside it gets
  // the status, with the failure in last_check_error.
  last_check_ms_ = now;
  const std::string version = own_version();
  auto result = check_for_update(app, status, version);
  check_in_flight_ = false;
  if (!result) {
    base::log("[updater] check failed: {}", result.error());
    persist_status(status->change([&](UpdaterStatus& s) {
      s.current_version = version;
      s.last_check_at = rfc3339_now(boundaries_.clock);
      s.last_check_error = result.error();
    }));
    return result;
  }
  // Staging is skipped when the latest version is already the staged one: with 1.4.0 published, a
  // staged 1.3.9 starts a download and a staged 1.4.0 does not. The caller gets its answer without
  // waiting for the download.
  if (result->update_available && !(result->staged_version && result->staged_version == result->latest_version)) {
    base::spawn_blocking("update stage", [this, app, status, version] {
      if (auto staged = download_and_stage(app, version, status); !staged) {
        base::log("[updater] background stage after manual check failed: {}", staged.error());
      }
    });
  }
  return result;
}

std::expected<void, std::string> Updater::download_and_install(const shell::AppHandle& app,
                                                               const std::string& current_version,
                                                               const StatusHandle& status, bool wait_for_idle) {
  bool already = false;
  // The old value is read and the flag set inside one change call, so a second caller sees the
  // first one's claim.
  status->change([&](UpdaterStatus& s) {
    already = s.installing;
    s.installing = true;
  });
  if (already) return std::unexpected(std::string("Install already in progress"));
  // Clears the flag on every return below. It is created after the refusal above, because a
  // refused caller must not clear the flag of the install that is running.
  struct ClearInstalling {
    StatusHandle status;
    ~ClearInstalling() {
      status->change([](UpdaterStatus& s) { s.installing = false; });
    }
  } clear{status};
  const auto copy = status->copy();
  if (!copy.manifest) return std::unexpected(std::string("no manifest cached: run a check first"));
  const VersionManifest manifest = *copy.manifest;
  // An equal version is refused as well, so a cached manifest for the running build cannot cause a
  // reinstall.
  if (!version_gt(manifest.version, current_version)) {
    return std::unexpected(
        fmt::format("manifest version {} is not newer than current {}", manifest.version, current_version));
  }
  const LinuxKind kind = this->kind();
  auto installer = platform_installer(manifest, kind);
  if (!installer) return std::unexpected(installer.error());
  const PlatformInfo info = installer->get();
  auto folder = staging_folder();
  if (!folder) return std::unexpected(folder.error());
  base::log("Downloading installer {} -> {}", info.installer_url,
            (*folder / installer_file_name(info, manifest.version, kind)).string());
  app->emit("update-install-progress", json{{"phase", "download"}, {"url", info.installer_url}});
  auto downloaded = download_verified(app, info, manifest.version, DownloadFor::install);
  if (!downloaded) return std::unexpected(downloaded.error());
  // The download is finished before this wait, so only the install itself is put off. 720 looks at
  // the default 60 s make 12 hours, after which the install goes ahead even if agents are busy;
  // the log line comes every 30th look, or half-hourly.
  if (wait_for_idle) {
    const auto poll = options_.idle_poll;
    for (int check = 0; check < 720; ++check) {
      const auto busy = ai::ai_threads_busy();
      if (busy.empty()) break;
      if (check % 30 == 0) {
        base::log("[updater] auto-install waiting: {} (checks every minute)", fmt::join(busy, "; "));
      }
      boundaries_.clock.block_for(poll);
    }
  }
  app->emit("update-install-progress", json{{"phase", "running"}});
  app->emit("td-updating", json{{"version", manifest.version}});
  // A failed install returns here without a relaunch, and the current build keeps running.
  if (auto installed = linux_install(app, downloaded->path); !installed) return installed;
  relaunch_and_exit(app, manifest.version);
  return {};
}

std::expected<void, std::string> Updater::apply_staged(const shell::AppHandle& app, const StatusHandle& status) {
  // All outcomes return through this lambda, so that any failure, from the staged file or the
  // fallback download, is logged and sent to the page in one place below.
  auto inner = [&]() -> std::expected<void, std::string> {
    const std::string own = own_version();
    // The click-time re-check, for at most its limit; a check left behind ends on its own time limits.
    auto answer = base::wait_blocking_within(
        "click-time re-check", options_.click_recheck_limit,
        [this, app, status, own](std::stop_token) { return check_for_update(app, status, own); });
    // Stays empty when the re-check failed or ran out of time. The comparison with the published
    // version is then skipped, so an update that is already staged can still be installed offline.
    std::optional<std::string> published;
    if (answer) {
      auto& result = *answer;
      if (result) {
        published = result->latest_version;
      } else {
        base::log("[updater] click-time re-check failed ({}); applying whatever is staged", result.error());
      }
    } else {
      base::log("[updater] click-time re-check timed out after 10s; applying whatever is staged");
    }
    // The marker has to pass three tests, the cheap ones first: newer than the running build, file
    // present, and contents matching. A marker that fails one is dropped, and the code falls
    // through to a fresh download.
    std::optional<StagedMarker> marker = read_staged_marker();
    if (marker && !version_gt(marker->version, own)) marker.reset();
    if (marker && !fs::exists(marker->path)) marker.reset();
    // The file may have lain on disk for a long time since staging, so it is hashed again just
    // before it is run.
    if (marker && !staged_file_ok(*marker, manifest_installer_sha(status))) {
      base::log("[updater] staged installer for {} failed its re-check (missing, changed or not the published file): "
                "downloading again instead of running it",
                marker->version);
      marker.reset();
    }
    // For example, with 1.0 running, 1.1 staged and 1.2 published, the staged file is passed over
    // and 1.2 is downloaded and installed directly, sparing a second update right after the first.
    if (marker && published && version_gt(*published, marker->version)) {
      base::log("[updater] staged {} is behind the published {}: installing the latest instead, one click",
                marker->version, *published);
      std::error_code ignored;
      fs::remove(staged_marker_path(), ignored);
      return download_and_install(app, own, status);
    }
    if (marker) {
      base::log("Applying staged update {} from {}", marker->version, marker->path);
      telemetry::update_event(boundaries_.telemetry, "applying", own, marker->version);
      app->emit("update-install-progress", json{{"phase", "running"}});
      app->emit("td-updating", json{{"version", marker->version}});
      // On failure the marker is not removed here, so a later click can try the same staged file
      // again.
      if (auto installed = linux_install(app, marker->path); !installed) {
        telemetry::update_event(boundaries_.telemetry, "failed", own, marker->version, installed.error());
        return installed;
      }
      // Removed before the relaunch, because code after relaunch_and_exit may not get to run once
      // the exit begins.
      std::error_code ignored;
      fs::remove(staged_marker_path(), ignored);
      relaunch_and_exit(app, marker->version);
      return {};
    }
    base::log("No usable staged update; falling back to download_and_install");
    return download_and_install(app, own, status);
  };
  auto result = inner();
  // The event is needed because the page's apply request runs as a background task, whose caller
  // has no return value to look at.
  if (!result) {
    base::log("[updater] install did not happen: {}", result.error());
    app->emit("update-install-failed", json{{"error", result.error()}});
  }
  return result;
}

// Best effort: if the folder or the file cannot be written, the update still goes on and the next
// start merely announces nothing.
void write_relaunch_record(const std::string& from, const std::string& to) {
  const auto at = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(base::system_clock().wall_now().time_since_epoch()).count());
  json record = json::object();
  // dump() adds the quotes and escapes of each string, giving for example
  // {"at":1700000000,"from":"1.0.0","to":"1.1.0"}.
  const std::string text =
      fmt::format(R"({{"at":{},"from":{},"to":{}}})", at, json(from).dump(), json(to).dump());
  std::error_code ignored;
  fs::create_directories(td_data_dir(), ignored);
  (void)base::write_file_atomic(td_data_dir() / "update-relaunch.json", text, 0600);
}

boost::asio::awaitable<void> Updater::announce_after_relaunch(shell::AppHandle app) {
  const auto path = td_data_dir() / "update-relaunch.json";
  auto text = base::read_text_file(path);
  // No record means that this start did not follow an update.
  if (!text) co_return;
  std::error_code ignored;
  // Removed before it is read any further, so that an old or malformed record is not met again at
  // every start.
  fs::remove(path, ignored);
  // With exceptions turned off, bad text yields a discarded value. It becomes an empty object,
  // whose time stays 0, and the age test below then ends the announcement quietly.
  json record = json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) record = json::object();
  std::int64_t at = 0;
  if (auto value = base::json_signed(record, "at"); value && *value >= 0) at = *value;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(boundaries_.clock.wall_now().time_since_epoch()).count();
  // A record more than 600 s old is not announced: written at 1000, it still counts at 1600 but
  // not at 1601. A time in the future, as after a clock change, counts as age 0.
  if (now >= 0 && std::max<std::int64_t>(0, now - at) > 600) co_return;
  co_await boundaries_.clock.sleep_for(options_.announce_delay);
  const std::string version = base::json_text(record, "to").value_or(std::string(base::build_info().version));
  app->emit("td-toast", json{{"duration", 8000}, {"message", fmt::format("Updated to {}", version)}, {"type", "success"}});
  base::log("[updater] relaunched after the update: told the person it is now {}", version);
}

// Blocks the calling thread while the coroutine runs on the task executor, so call it from a
// thread which that executor does not need. Every failure gives an empty result and is not fatal,
// because an unanswered page must not stop an update.
std::optional<std::string> Updater::save_editor_before_update() {
  auto evaluation = boost::asio::co_spawn(base::task_executor(), webview::unload_editor_page(boundaries_.frames, ""), boost::asio::use_future);
  // The evaluation's own limits end it; this wait only keeps a stuck one from holding the exit.
  if (evaluation.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    base::log("[updater] could not unload the editor page before updating ({}); continuing", "no answer");
    return std::nullopt;
  }
  auto outcome = evaluation.get();
  if (!outcome) {
    base::log("[updater] could not unload the editor page before updating ({}); continuing", outcome.error());
    return std::nullopt;
  }
  // Only a string, the page's address, shows that a page was unloaded; anything else skips the
  // pause.
  if (!outcome->is_string()) return std::nullopt;
  // Gives the editor time to finish saving after its page has gone.
  boundaries_.clock.block_for(options_.editor_save_pause);
  base::log("[updater] editor page unloaded so VS Code saved its open editors before the installer runs");
  return outcome->get<std::string>();
}

app::RelaunchHost update_relaunch_host() {
  app::RelaunchHost host = app::current_relaunch_host();
  host.script = app::relaunch_watch_script();
  host.fallback_unit = "velk-tessaren-relaunch-";
  host.unit_log = "[updater] linux: relauncher unit ";
  return host;
}

// The order matters: the record and the editor save come first, then the relauncher, which has to
// be running before this process ends. The callback in the boundaries, when set, replaces all of
// it.
void Updater::relaunch_and_exit(const shell::AppHandle& app, const std::string& version) {
  if (boundaries_.relaunch_and_exit) {
    boundaries_.relaunch_and_exit(app, version);
    return;
  }
  write_relaunch_record(base::build_info().version, version);
  (void)save_editor_before_update();
  const app::RelaunchHost host = update_relaunch_host();
  const std::string program = app::relaunch_executable(host);
  // A relauncher that does not start does not hold back the exit: the new build is already
  // installed, and the log says to reopen by hand.
  const std::string outcome = app::linux_relaunch_detached(host) ? "started" : "could NOT start (reopen Tessaren by hand)";
  base::log("[updater] linux: {} installed; relauncher {} for {}; exiting", version, outcome, program);
  boundaries_.clock.block_for(options_.relaunch_pause);
  base::log("[exit] updater: installed {} on Linux and relaunching", version);
  base::mark_relaunching();
  telemetry::planned_exit();
  // The timer is armed before the exit is asked for, since nothing after that call is sure to run.
  // _exit skips destructors and exit handlers, which could be the very thing that hangs.
  const auto forced = options_.forced_exit_after;
  // The run time outlives the shell's exit, so this timer still fires while the exit hangs.
  base::spawn_task("forced exit", [this, forced]() -> boost::asio::awaitable<void> {
    co_await boundaries_.clock.sleep_for(forced);
    base::log("[exit] updater: still running {} s after exit was asked; ending now so the new build starts",
              std::chrono::duration_cast<std::chrono::seconds>(forced).count());
    ::_exit(0);
  });
  app->exit(0);
}

// Answers one page command; JSON null stands for success without data. The check and install
// commands do their work on the calling thread, so that thread must be allowed to block.
std::expected<json, std::string> Updater::answer(std::string_view name, const json& args, const shell::AppHandle& app) {
  const StatusHandle status = shared_status();
  if (name == "updater_get_status") return status_json(status->copy());
  if (name == "updater_set_mode") {
    const json* mode = base::json_member(args, "mode");
    if (mode == nullptr || !mode->is_string()) return std::unexpected(std::string("mode: expected a string"));
    if (auto set = set_update_mode(mode->get<std::string>()); !set) return std::unexpected(set.error());
    return nullptr;
  }
  if (name == "updater_check_now") {
    auto result = check_now_inner(app, status);
    if (!result) return std::unexpected(result.error());
    return status_json(*result);
  }
  if (name == "updater_install") {
    base::log("updater_install invoked (banner/UI)");
    auto result = apply_staged(app, status);
    if (!result) {
      base::log("updater_install FAILED: {}", result.error());
      return std::unexpected(result.error());
    }
    return nullptr;
  }
  // An empty optional means that the name is not a maintenance command either, which leads to the
  // general refusal below.
  if (auto answered = answer_maintenance_command(name, args, app)) return *answered;
  return std::unexpected(std::string(base::kNotAvailable));
}

// The functions capture this object by pointer, so it must outlive the returned Engine and every
// task started through it. The check and apply entries return at once and only log errors, whereas
// save_editor_for_exit and answer_command run on the caller's thread.
Engine Updater::engine_parts() {
  return Engine{
      .start_supervisor =
          [this](const shell::AppHandle& app, const std::string& version) {
            base::spawn_task("update supervisor", supervise(app, shared_status(), version));
          },
      .identity_changed = [this] { give_identity_signal(); },
      .announce_update_after_relaunch =
          [this](const shell::AppHandle& app) { base::spawn_task("update announcement", announce_after_relaunch(app)); },
      .save_editor_for_exit = [this](const shell::AppHandle&) { (void)save_editor_before_update(); },
      .on_check_now =
          [this](const shell::AppHandle& app, const json&) {
            base::spawn_blocking("updater-check-now", [this, app] {
              if (auto result = check_now_inner(app, shared_status()); !result) {
                base::log("[updater] event-triggered check failed: {}", result.error());
              }
            });
          },
      .on_apply =
          [this](const shell::AppHandle& app, const json&) {
            base::spawn_blocking("updater-apply", [this, app] {
              if (auto result = apply_staged(app, shared_status()); !result) {
                base::log("[updater] apply_staged failed: {}", result.error());
              }
            });
          },
      .answer_command = [this](std::string_view name, const json& args,
                               const shell::AppHandle& app) { return answer(name, args, app); },
  };
}

}  // namespace td::updater
