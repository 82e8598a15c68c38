// The start of the bridge app's supervision from the application's set-up callback, and the
// optional showing of the app's window once it answers after launch.

#include <atomic>

#include "base/log.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"

namespace td::bridge {

namespace {

std::atomic<const Supervision*>& installed_supervision() {
  // The program has one bridge supervision, handed in once from entry/.
  static std::atomic<const Supervision*> supervision{nullptr};
  return supervision;
}

// The program's; entry/ puts it in place before the application starts. Should a start come
// first, the supervision runs on the machine's clock with the production waits all the same.
const Supervision& program_supervision() {
  if (const Supervision* installed = installed_supervision().load(std::memory_order_acquire)) return *installed;
  static const Supervision& fallback = *new Supervision({.clock = base::system_clock()});
  return fallback;
}

}  // namespace

boost::asio::awaitable<void> Supervision::show_when_alive() const {
  for (int i = 0; i < options_.show_tries; ++i) {
    co_await boundaries_.clock.sleep_for(options_.show_pause);
    auto alive_fn = [] { return is_alive(); };
    if (!co_await base::post_blocking("vb-show-alive", std::move(alive_fn))) continue;
    base::log("[vb] Show-window-on-launch is ON (Settings) — showing the vb window");
    auto show = [] { (void)window_show_intent(true); };
    co_await base::post_blocking("vb-show-window", std::move(show));
    co_return;
  }
}

void Supervision::start(const shell::AppHandle&) const {
  spawn_liveness_beacon(boundaries_.clock);
  base::spawn_task("vb-relay-attach", relay_attach_task());
  base::spawn_task("vb-keeper", keeper_task());
  base::spawn_task("vb-update-poll", update_poll_task());
}

void Supervision::show_window_on_launch(const shell::AppHandle&) const {
  if (!base::setup_flag("vd_show_window_on_launch")) return;
  base::spawn_task("vb-show-on-launch", show_when_alive());
}

void install_supervision(const Supervision& supervision) {
  installed_supervision().store(&supervision, std::memory_order_release);
}

void start_supervision(const shell::AppHandle& app) { program_supervision().start(app); }

void show_window_on_launch(const shell::AppHandle& app) { program_supervision().show_window_on_launch(app); }

}  // namespace td::bridge
