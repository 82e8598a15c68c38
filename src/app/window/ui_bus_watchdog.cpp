/*
 * Watches the link to the main page by sending pings and checking how old the last pong is, and
 * reloads the shell page when the pongs stop. The pong functions share one process-wide time in
 * whole seconds, where 0 means no pong yet. The spawned task sleeps a period, awaits one cycle()
 * and repeats, so cycles never overlap within it.
 */
#include "app/window/ui_bus_watchdog.h"

#include <atomic>
#include <mutex>

#include "ai/pages/workbench_targets.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::app {

namespace {

std::atomic<std::uint64_t>& last_pong() {
  // The program has one UI bus, so one time of its last pong.
  static std::atomic<std::uint64_t> value{0};
  return value;
}

// Milliseconds since the epoch, negative before it (not clamped as Clock::unix_ms is).
std::int64_t wall_ms(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

boost::asio::awaitable<void> watchdog_task(shell::AppHandle app, std::chrono::milliseconds period, base::Clock& clock) {
  UiBusWatchdog watchdog(UiBusWatchdogDeps{
      [&clock] { return wall_ms(clock); }, [&clock] { return clock.now(); },
      [app](const nlohmann::json& payload) { app->emit("td-bus-ping", payload); },
      // The page-debugging endpoint is wherever the program's published ports say at that moment.
      [] { return tbw::reload_shell_via_cdp(base::get_runtime_ports()); }});
  for (;;) {
    co_await clock.sleep_for(period);
    co_await watchdog.cycle();
  }
}

}  // namespace

namespace tbw {

void ui_bus_pong_mark(const base::Clock& clock) {
  const std::int64_t ms = wall_ms(clock);
  ui_bus_pong_mark_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000));
}

void ui_bus_pong_mark_at(std::uint64_t unix_seconds) { last_pong().store(unix_seconds); }

std::uint64_t ui_bus_last_pong() { return last_pong().load(); }

std::optional<std::uint64_t> ui_bus_pong_age_secs(const base::Clock& clock) {
  return ui_bus_pong_age_secs_at(wall_ms(clock) / 1000);
}

// A pong later than the given time, as after the wall clock is set back, counts as age 0: mark
// 1000 and now 990 would otherwise wrap to a huge unsigned number.
std::optional<std::uint64_t> ui_bus_pong_age_secs_at(std::int64_t now_unix_seconds) {
  const std::uint64_t mark = last_pong().load();
  if (mark == 0) return std::nullopt;
  if (now_unix_seconds < 0) return 0;
  const auto now = static_cast<std::uint64_t>(now_unix_seconds);
  return now > mark ? now - mark : 0;
}

boost::asio::awaitable<std::optional<std::string>> reload_shell_via_cdp(base::PortConfig ports) {
  return ai::ai_threads_shell_eval(std::move(ports), webview::GateContext{}, "location.reload()");
}

}  // namespace tbw

UiBusWatchdog::UiBusWatchdog(UiBusWatchdogDeps deps) : deps_(std::move(deps)), since_(deps_.now()) {}

boost::asio::awaitable<bool> UiBusWatchdog::cycle() {
  const std::int64_t ms = deps_.wall_ms();
  deps_.emit_ping({{"nonce", ms < 0 ? 0 : ms}});

  const std::uint64_t cur = tbw::ui_bus_last_pong();
  if (cur == last_seen_) {
    ++unchanged_;
  } else {
    last_seen_ = cur;
    unchanged_ = 0;
  }
  const auto age = tbw::ui_bus_pong_age_secs_at(ms < 0 ? -1 : ms / 1000);
  // A reload needs an earlier pong, an age of at least 181 seconds and three cycles in a row
  // without a new mark. The count keeps a forward jump of the wall clock alone from causing a
  // reload.
  if (!age || *age <= 180 || unchanged_ < 3) co_return false;
  // After a reload the next must wait until more than 600 seconds have passed; the first one has
  // no such wait.
  if (reloaded_ && deps_.now() - since_ <= std::chrono::seconds(600)) co_return false;

  base::log(
      "[bus] no /ui/_bus-pong for {}s while pings keep emitting: the emit channel to the main webview is dead. "
      "Reloading the shell over CDP.",
      *age);
  const auto result = co_await deps_.reload();
  base::log("[bus] CDP shell reload {}", result ? "dispatched" : "FAILED (no shell target answered)");
  // The wait starts when the attempt ends, and a failed attempt counts like a dispatched one.
  since_ = deps_.now();
  reloaded_ = true;
  unchanged_ = 0;
  co_return true;
}

// Only the first call starts the task, so the app, clock and period of later calls are ignored.
void spawn_ui_bus_watchdog(shell::AppHandle app, base::Clock& clock, std::chrono::milliseconds period) {
  // The watchdog watches whichever main window exists: a rebuilt window needs no second one.
  static std::once_flag once;
  std::call_once(once, [&] { base::spawn_task("ui-bus watchdog", watchdog_task(std::move(app), period, clock)); });
}

}  // namespace td::app
