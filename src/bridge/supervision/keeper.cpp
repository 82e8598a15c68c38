// The bridge keeper: every few seconds it asks whether the bridge app answers; after three silent
// checks it looks for the app's process, installs the app when it is missing and starts it
// hidden, backing off while starts do not bring it up.

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"
#include "bridge/supervision/vb_linux.h"

namespace td::bridge {

namespace {

// A blocking question off the run time; a check that throws counts as `fallback`.
template <class Fn>
boost::asio::awaitable<bool> ask(std::string name, Fn fn, bool fallback = false) {
  auto guarded = [fn = std::move(fn), fallback]() {
    try {
      return fn();
    } catch (...) {
      return fallback;
    }
  };
  co_return co_await base::post_blocking(std::move(name), std::move(guarded));
}

}  // namespace

boost::asio::awaitable<void> Supervision::keeper_start(KeeperState& state,
                                                       std::shared_ptr<const BridgeClient> client) const {
  if (state.starts >= 2) {
    state.wait = start_backoff(state.starts, options_);
    base::log("[vd-supervisor] Linux: Velk Bridge has not come up after {} starts: waiting {}s before the next",
              state.starts, std::chrono::duration_cast<std::chrono::seconds>(state.wait).count());
    co_await boundaries_.clock.sleep_for(state.wait);
    auto alive_fn = [client] { return client->is_alive(); };
    if (co_await ask("vb-keeper-alive", std::move(alive_fn))) co_return;
    if (supervision_suspended(boundaries_.clock)) co_return;
  }
  ++state.starts;
  auto start_fn = [client] { return client->start_hidden(); };
  const auto started = co_await base::post_blocking("vb-keeper-start", std::move(start_fn));
  if (!started) {
    base::log("[vd-supervisor] Linux: could not start Velk Bridge: {}", started.error());
  } else {
    base::log("[vd-supervisor] Linux: Velk Bridge was not running; started it hidden through run.sh");
  }
}

std::chrono::milliseconds start_backoff(std::uint32_t starts, const SupervisionTiming& timing) {
  if (starts < 2) return std::chrono::milliseconds(0);
  const std::uint32_t doublings = std::min<std::uint32_t>(starts - 2, 5);
  const std::chrono::milliseconds wait = timing.start_backoff_unit * (std::int64_t{1} << doublings);
  return std::min(wait, timing.start_backoff_cap);
}

KeeperState Supervision::keeper_start_state() const {
  KeeperState state;
  state.install_not_before = boundaries_.clock.now() + options_.first_install_after;
  return state;
}

boost::asio::awaitable<void> Supervision::keeper_pass(KeeperState& state) const {
  if (supervision_suspended(boundaries_.clock)) co_return;
  const std::shared_ptr<const BridgeClient> client = boundaries_.client();
  // Named first: a lambda temporary inside co_await is destroyed twice by g++ 12.
  auto alive_fn = [client] { return client->is_alive(); };
  auto process_fn = [client] { return client->process_running(); };
  auto installed_fn = [client] { return client->installed(); };
  const bool alive = co_await ask("vb-keeper-alive", alive_fn);
  const LastAnswer answer = alive ? LastAnswer::yes : LastAnswer::no;
  if (answer != state.last_answer) {
    // Pages waiting on /agents/changes refresh their bridge line at once.
    state.last_answer = answer;
    base::welcome_changes::bump();
  }
  if (alive) {
    state.misses = 0;
    state.starts = 0;
    co_return;
  }
  if (++state.misses < 3) co_return;
  state.misses = 0;

  // A bridge process that runs but does not answer yet is waited for, never doubled.
  if (co_await ask("vb-keeper-process", process_fn)) co_return;

  if (!co_await ask("vb-keeper-installed", installed_fn)) {
    const std::string token = read_td_session_token();
    if (boundaries_.clock.now() < state.install_not_before && token == state.last_token) co_return;
    state.last_token = token;
    state.install_not_before = boundaries_.clock.now() + options_.install_spacing;
    auto install_fn = [client] { return client->install_latest(); };
    const auto installed = co_await base::post_blocking("vb-keeper-install", std::move(install_fn));
    if (!installed) {
      base::log("[vd-supervisor] Linux: Velk Bridge install failed: {} (retrying in 30 minutes)", installed.error());
      co_return;
    }
    if (*installed) {
      base::log("[vd-supervisor] Linux: installed Velk Bridge {}", **installed);
    } else if (!co_await ask("vb-keeper-installed", installed_fn)) {
      base::log(
          "[vd-supervisor] Linux: no Velk Bridge for Linux is published for this login yet; checking again in 30 "
          "minutes");
      co_return;
    }
  }
  co_await keeper_start(state, client);
}

boost::asio::awaitable<void> Supervision::keeper_task() const {
  KeeperState state = keeper_start_state();
  auto keep_off = [] { vb_linux::keep_extract_off_ram_disk(); };
  base::spawn_blocking("vb-keep-extract", keep_off);
  for (;;) {
    co_await boundaries_.clock.sleep_for(options_.keeper_period);
    co_await keeper_pass(state);
  }
}

}  // namespace td::bridge
