// The start of the bridge app's supervision from the application's set-up callback, and the
// optional showing of the app's window once it answers after launch.

#include "base/log.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"

namespace td::bridge {

namespace {

boost::asio::awaitable<void> show_when_alive() {
  const SupervisionTiming timing = *supervision_timing().get();
  for (int i = 0; i < timing.show_tries; ++i) {
    co_await base::sleep_for(timing.show_pause);
    auto alive_fn = [] { return is_alive(); };
    if (!co_await base::post_blocking("vb-show-alive", std::move(alive_fn))) continue;
    base::log("[vb] Show-window-on-launch is ON (Settings) — showing the vb window");
    auto show = [] { (void)window_show_intent(true); };
    co_await base::post_blocking("vb-show-window", std::move(show));
    co_return;
  }
}

}  // namespace

void start_supervision(const shell::AppHandle&) {
  spawn_liveness_beacon();
  base::spawn_task("vb-relay-attach", linux_relay_attach_task());
  base::spawn_task("vb-keeper", linux_vb_task());
  base::spawn_task("vb-update-poll", vd_update_poll_task());
}

void show_window_on_launch(const shell::AppHandle&) {
  if (!base::setup_flag("vd_show_window_on_launch")) return;
  base::spawn_task("vb-show-on-launch", show_when_alive());
}

}  // namespace td::bridge
