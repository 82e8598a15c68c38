/*
 * Reports the life of the program around set-up: first launch, a run that ended without a proper
 * quit, heartbeats, quitting and the window being hidden or shown. The link between runs is
 * "telemetry-active.json": a quit or planned exit removes it, so finding it at launch while set-up
 * is unfinished is reported as a crash. Process-wide atomic flags keep one-time work from running
 * twice. Slow file work inside the coroutines is handed to the blocking pool.
 */
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

using nlohmann::json;

std::atomic<bool> first_launch_done{false};
std::atomic<bool> loop_started{false};
std::atomic<bool> window_hidden{false};
// Set by planned_exit, so that a quit that follows it sends no record.
std::atomic<bool> planned{false};

// Uses the error_code form, so a path that cannot be examined reads as absent instead of throwing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void remove_active() {
  std::error_code ec;
  std::filesystem::remove(base::dirs_path_pub("telemetry-active.json"), ec);
}

bool has_setup_history() {
  return path_exists(base::dirs_path_pub("setup-steps-wsl.json")) || path_exists(base::dirs_path("setup-state.txt")) ||
         path_exists(base::dirs_path("setup-ever-completed.json")) || path_exists(base::dirs_path_pub("tessaren-session.txt"));
}

// Waits up to 20 tries for the page's GPU report, so the first launch can carry it.
boost::asio::awaitable<void> send_first_launch(Sender& sender) {
  auto facts = [] {
    json fields = machine_hardware();
    const bool known = webview_gpu_fields(fields);
    return std::pair<json, bool>(std::move(fields), known);
  };
  std::pair<json, bool> got;
  for (int attempt = 0; attempt < 20; ++attempt) {
    got = co_await base::post_blocking("telemetry-first-launch", facts);
    if (got.second) break;
    co_await sender.clock().sleep_for(sender.options().gpu_retry);
  }
  // The fields move into the closure, but the sender is held by reference and must outlive this
  // task. After the last try the record goes out without the GPU facts.
  auto post = [&sender, fields = std::move(got.first)] { sender.send("first_launch", fields); };
  co_await base::post_blocking("telemetry-first-launch", std::move(post));
}

// One heartbeat tick (file reads and the slow check: blocking-pool work).
void heartbeat_tick(Sender& sender, std::uint64_t tick) {
  // Copied so that the lock is free again before check_slow and cur_fields, which lock the same
  // mutex themselves.
  std::optional<detail::Cur> position;
  {
    std::lock_guard lock(detail::cur().mutex);
    position = detail::cur().value;
  }
  if (setup_done() && !position) return;
  check_slow(sender);
  const std::uint64_t now = sender.now_ms();
  // Every 6th tick reports, or every 60th once the step has run for more than 30 minutes. Tick 12
  // reports for a step 5 minutes old but not for one 31 minutes old. The first comparison keeps
  // the unsigned subtraction from wrapping when the clock has gone back.
  const std::uint64_t interval =
      position && now >= position->step_started_ms && now - position->step_started_ms >= 1'800'001 ? 60 : 6;
  if (tick % interval != 0) return;
  json fields = cur_fields(sender);
  if (fields.contains("step")) sender.send("heartbeat", fields);
}

boost::asio::awaitable<void> heartbeat_loop(Sender& sender) {
  for (std::uint64_t tick = 1;; ++tick) {
    co_await sender.clock().sleep_for(sender.options().heartbeat_tick);
    auto beat = [&sender, tick] { heartbeat_tick(sender, tick); };
    co_await base::post_blocking("telemetry-heartbeat", std::move(beat));
  }
}

}  // namespace

void first_launch(Sender& sender) {
  if (first_launch_done.exchange(true)) return;
  if (detail::marker_exists("telemetry-first-launch.txt")) return;
  // Written before the history check, so an updated install is also settled once and not examined
  // again at each launch.
  detail::write_marker(sender, "telemetry-first-launch.txt");
  if (has_setup_history()) {
    base::log("[telemetry] first_launch: not sent, this install already has setup history (an update, not a new install)");
    return;
  }
  base::spawn_task("telemetry-first-launch", send_first_launch(sender));
}

void resume_after_restart() {}

void launch_checks(Sender& sender) {
  const auto path = base::dirs_path_pub("telemetry-active.json");
  if (auto text = base::read_text_file(path)) {
    std::optional<std::uint64_t> modified_ms;
    std::error_code ec;
    // The file's time must be read before the file is removed below. It approximates when the last
    // run changed its step or phase.
    const auto written = std::filesystem::last_write_time(path, ec);
    if (!ec) {
      const auto system = std::chrono::file_clock::to_sys(written);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
      modified_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
    remove_active();
    if (!setup_done()) {
      // Parsing without exceptions: damaged text becomes an empty object, and the crash is still
      // reported with an empty step.
      json doc = json::parse(*text, nullptr, false);
      if (!doc.is_object()) doc = json::object();
      json fields = json::object();
      fields["prev_step"] = s120(doc.contains("step") && doc["step"].is_string() ? doc["step"].get<std::string>() : "");
      if (doc.contains("phase") && doc["phase"].is_string() && !doc["phase"].get<std::string>().empty())
        fields["prev_phase"] = s120(doc["phase"].get<std::string>());
      if (modified_ms) {
        const std::uint64_t now = sender.now_ms();
        // A file time ahead of the clock counts as 0. 150,000 ms gives 2 whole minutes.
        fields["minutes_since"] = s120((now > *modified_ms ? now - *modified_ms : 0) / 60'000);
      }
      // Takes the stored panic record and clears it, so that it goes with one crash report and not
      // with the next one too.
      panic_fields(fields, true);
      sender.send("crash_report", fields);
    }
  }
  if (loop_started.exchange(true)) return;
  base::spawn_task("telemetry-heartbeat", heartbeat_loop(sender));
}

void quit(Sender& sender) {
  const json doc = wait_doc();
  const bool reboot = doc.contains("open") && doc["open"].is_object() && doc["open"].contains("kind") &&
                      doc["open"]["kind"] == "reboot";
  // Done before any return, since every way through here is a proper exit. An open wait for a
  // reboot makes the quit expected, so no record is sent for it.
  remove_active();
  if (reboot || setup_done() || planned.load()) return;
  sender.post_quit_record(detail::event_record("quit", cur_fields(sender)));
}

void planned_exit() {
  planned.store(true);
  remove_active();
}

void restart_later(Sender& sender) {
  if (setup_done()) return;
  sender.send("restart_later", cur_fields(sender));
}

void window_closed(Sender& sender) {
  if (setup_done()) return;
  // The flag pairs the two window records: closing twice sends one.
  if (window_hidden.exchange(true)) return;
  sender.send("window_closed", cur_fields(sender));
}

void window_reopened(Sender& sender) {
  // Cleared before the set-up test, so the flag stays true to the window even when set-up finished
  // while it was hidden.
  if (!window_hidden.exchange(false)) return;
  if (setup_done()) return;
  sender.send("window_reopened", cur_fields(sender));
}

}  // namespace td::telemetry
