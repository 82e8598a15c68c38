/*
 * Polls the sign-in state in a background task and, on a yes, clears the banner before handing the
 * rest of set-up to a second task. Two process-wide flags steer it: one says a banner is up and
 * keeps the polling going, the other admits a single watcher at a time.
 */
#include "setup/cascade/auth_watcher.h"

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/cascade_timing.h"
#include "setup/cascade/claude_auth_probe.h"

namespace td::setup {

namespace {

// Lowers the watcher flag on every way out of the watch, a dropped task included.
struct WatcherFlag {
  ~WatcherFlag() { claude_drama_watcher().store(false); }
};

boost::asio::awaitable<void> resume_after_late_sign_in(shell::AppHandle app, CascadePacing pacing) {
  const nlohmann::json outcome = co_await run_all_wsl(std::move(app), false, pacing);
  base::log("[claude-auth] late-auth cascade resume finished: Ok({})", base::debug_form(outcome.dump()));
}

boost::asio::awaitable<void> watch(shell::AppHandle app, CascadePacing pacing) {
  WatcherFlag flag;
  // Refers into the coroutine's own copy of the pacing, which lives as long as the task.
  const CascadePauses& timing = pacing.pauses;
  const base::PortConfig ports = base::PortConfig::load();
  const std::string control_base = fmt::format("http://{}:{}", ports.loopback_host(), ports.control);
  const ControlClient client{timing.watcher_request};
  for (std::uint32_t polls = 0; polls < timing.watcher_polls;) {
    ++polls;
    // Read before each request, so a banner taken down elsewhere ends the watch at the next poll
    // without another question.
    if (!claude_drama_active().load()) co_return;
    auto ask = [client, control_base] { return claude_auth_state(client, control_base); };
    const std::optional<bool> signed_in = co_await base::post_blocking("claude-auth-watch", std::move(ask));
    // An empty result and a plain no are treated alike: the loop pauses and asks again until the
    // polls run out.
    if (signed_in == true) {
      base::log("[claude-auth] auth-status now reports signed in — clearing the banner AND resuming the cascade "
                "(late Authorize after the step gave up)");
      co_await clear_drama(app);
      co_await bring_main_window_forward(app);
      // A task of its own lets this watch end and lower its flag at once, so a sign-in banner
      // raised during the resumed cascade can get a new watcher.
      base::spawn_task("claude-auth-resume", resume_after_late_sign_in(app, pacing));
      co_return;
    }
    co_await pacing.clock.sleep_for(timing.watcher_pause);
  }
}

}  // namespace

void spawn_claude_auth_watcher(const shell::AppHandle& app, CascadePacing pacing) {
  // Raised before the watcher check: a new watcher would end at its first poll if it found this
  // false, and one already running carries on with its own pacing and remaining polls.
  claude_drama_active().store(true);
  if (claude_drama_watcher().exchange(true)) return;
  base::spawn_task("claude-auth-watcher", watch(app, pacing));
}

boost::asio::awaitable<void> bring_main_window_forward(shell::AppHandle app) {
  const auto target = co_await drama_target(app);
  if (!target) co_return;
  (void)co_await app->show_window_async(*target);
  (void)co_await app->focus_window_async(*target);
}

}  // namespace td::setup
