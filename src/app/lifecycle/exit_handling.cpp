#include "app/lifecycle/exit_handling.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lifecycle/process_state.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/telemetry/telemetry.h"
#include "core/updater/updater.h"
#include "workspace/services/held_children.h"

namespace td::app {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

fs::path clean_shutdown_marker() { return base::dirs_path_pub("clean-shutdown"); }
// Written at every start: without it a missing clean-shutdown marker only means that no run
// came before (a fresh home), not that one ended badly.
fs::path run_started_marker() { return base::dirs_path_pub("run-started"); }

}  // namespace

void handle_run_event(const shell::RunEvent& event, const base::Clock& clock, telemetry::Sender& telemetry) {
  switch (event.kind) {
    case shell::RunEventKind::exit_requested:
      base::log("[app] Exit requested");
      break;
    case shell::RunEventKind::exit:
      base::log("[app] Exiting pid={} after {}s", ::getpid(), uptime_seconds(clock));
      (void)base::write_file_atomic(clean_shutdown_marker(), "1", 0600);
      telemetry::quit(telemetry);
      if (base::is_relaunching()) {
        base::log(
            "[keeper] relaunching: keeping the workspace held across the restart (the new instance takes over the "
            "hold)");
      } else {
        workspace::release_distro_keeper();
      }
      break;
    case shell::RunEventKind::ready:
      break;
  }
}

void check_clean_shutdown() {
  const fs::path marker = clean_shutdown_marker();
  std::error_code ec;
  const bool present = fs::status(marker, ec).type() != fs::file_type::not_found && !ec;
  const bool started_before = fs::status(run_started_marker(), ec).type() != fs::file_type::not_found && !ec;
  fs::remove(marker, ec);
  (void)base::write_file_atomic(run_started_marker(), "1", 0600);
  const bool unclean = started_before && !present;
  set_prev_run_unclean(unclean);
  if (unclean) {
    base::log(
        "[app] previous run ended UNCLEAN (no clean-shutdown marker) — will heal the VS Code layout after restore");
  }
}

namespace {

asio::awaitable<void> signal_task(shell::AppHandle app, Timing timing, std::shared_ptr<asio::signal_set> signals) {
  const int number = co_await signals->async_wait(asio::use_awaitable);
  base::log("[exit] {}: closing windows and exiting cleanly", number == SIGTERM ? "SIGTERM" : "SIGINT");

  // The save gets the limit; one that hangs finishes (or not) on its own while the exit goes on.
  try {
    auto job = [app] { updater::save_editor_for_exit(app); };
    (void)co_await base::within(timing.editor_save_limit, base::post_blocking("editor-save", std::move(job)));
  } catch (...) {
    base::report_task_failure("editor-save", std::current_exception());
  }
  app->exit(0);
}

}  // namespace

void start_signal_task(const shell::AppHandle& app, const Timing& timing) {
  // Registered before this returns, so a signal from now on is an orderly exit. The set lives
  // for the rest of the process: later signals then no longer end it with the default action
  // while the editor is being saved.
  static std::shared_ptr<asio::signal_set> signals;
  signals = std::make_shared<asio::signal_set>(base::runtime().get_executor());
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) return;
  signals->add(SIGINT, ec);
  if (ec) return;
  base::spawn_task("signal", signal_task(app, timing, signals));
}

namespace {

asio::awaitable<void> heartbeat_task(std::chrono::milliseconds interval, base::Clock& clock) {
  for (std::uint64_t seconds = 10;; seconds += 10) {
    co_await clock.sleep_for(interval);
    base::log("[heartbeat] alive {}s", seconds);
  }
}

}  // namespace

void start_heartbeat(const Timing& timing, base::Clock& clock) {
  // A task on a timer, not a thread of its own: the program keeps no detached threads, and no
  // thread serves as a timer; the beat is the same.
  base::spawn_task("heartbeat", heartbeat_task(timing.heartbeat, clock));
}

bool watchdog_restart_allowed(const fs::path& stamp, std::uint64_t now) {
  std::uint64_t last = 0;
  if (auto text = base::read_text_file(stamp)) {
    std::string_view digits = base::trim(*text);
    // Written by hand or by another tool, the stamp may carry a sign: "+1700000000".
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) last = value;
  }
  if (now < last || now - last < 600) return false;
  (void)base::write_file_atomic(stamp, std::to_string(now), 0600);
  return true;
}

void watchdog_restart(const shell::AppHandle& app, std::string_view reason, const base::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto now = since_epoch.count() < 0
                       ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  if (!watchdog_restart_allowed(base::dirs_path("watchdog-restart.txt"), now)) {
    base::log("[watchdog] {}: a watchdog restart already ran in the last 10 minutes; not restarting again", reason);
    return;
  }
  base::log("[exit] watchdog restart: {}", reason);
  base::mark_relaunching();
  app->restart();
}

}  // namespace td::app
