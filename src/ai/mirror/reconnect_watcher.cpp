#include "ai/mirror/reconnect_watcher.h"

#include <cstdint>

#include "ai/activation.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/pane_reload.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/workbench_eval.h"
#include "ai/shared_stores.h"
#include "ai/sid_lookup.h"
#include "ai/thread_cache.h"
#include "base/log.h"
#include "base/tasks.h"
#include "health/health.h"

namespace td::ai {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kReloadSpacing = 300s;
constexpr std::uint32_t kSightingsToAct = 2;
constexpr const char* kReloadReason = "ambient reconnect dialog (sweep watcher)";

// What one cycle carries to the next.
struct WatchState {
  std::uint32_t sightings = 0;
  WatchClock::time_point last_request;
};

boost::asio::awaitable<void> clear_stale_toasts() {
  const auto tree = ai_threads_cache_get(kLastCensusAge);
  if (!tree || !all_codex_rows_started(*tree)) co_return;
  const auto cleared = co_await ai_threads_workbench_eval(webview::GateContext{}, stale_codex_toasts_script());
  if (cleared && !cleared->empty()) {
    base::log("[ai-threads] dismissed {} stale Codex toast(s) (all codex tabs healthy, sweep cadence)", *cleared);
  }
}

boost::asio::awaitable<void> check_dialog(const ReconnectWatchTiming& timing, WatchState& state) {
  const auto seen = co_await ai_threads_workbench_text(webview::GateContext{}, reconnect_dialog_script(),
                                                       timing.dialog_limit);
  if (seen != "reconnect-dialog") {
    state.sightings = 0;
    co_return;
  }
  ++state.sightings;
  if (state.sightings < kSightingsToAct) co_return;
  if (std::chrono::duration_cast<std::chrono::seconds>(timing.now() - state.last_request) < kReloadSpacing) {
    co_return;
  }
  auto read_health = [] { return health::workspace_health_json(); };
  const json health = co_await base::post_blocking("workspace-health", read_health);
  // Not serving yet: the sightings stay, so a later cycle that still sees the dialog asks again.
  if (!health.is_object() || health.value("editor_will_load", json()) != true) co_return;
  base::log("[ai-threads] reconnect dialog seen twice with code-server serving; requesting a pane reload");
  request_pane_reload(kReloadReason);
  state.last_request = timing.now();
  state.sightings = 0;
}

}  // namespace

TD_SLOT(ai, reconnect_watch_timing, ReconnectWatchTiming);

std::string reconnect_dialog_script() { return std::string(reconnect_dialog_script_source()); }
std::string stale_codex_toasts_script() { return std::string(stale_codex_toasts_script_source()); }

bool all_codex_rows_started(const json& tree) {
  std::size_t codex = 0;
  for (const json* row : census_thread_rows(tree)) {
    if (row->value("type", json()) != "codex") continue;
    ++codex;
    if (row->value("instantiated", json()) != true) return false;
  }
  return codex > 0;
}

boost::asio::awaitable<void> ai_threads_reconnect_watch() {
  const auto held = reconnect_watch_timing().get();
  const ReconnectWatchTiming& timing = *held;
  co_await ai_threads_wait_activated(timing.activation_poll);
  // As if the last request were long past: the first one is not held back.
  WatchState state{.last_request = timing.now() - 600s};
  co_await timing.sleep(timing.first_delay);
  for (;;) {
    // A change that comes while a cycle runs is not remembered: the next cycle waits for the next.
    co_await ai_tabs_mirror_state_change(timing.change_wait);
    co_await timing.sleep(ai_tabs_mirror_connected() ? timing.settle_connected : timing.settle_disconnected);
    co_await clear_stale_toasts();
    co_await check_dialog(timing, state);
  }
}

void spawn_ai_threads_reconnect_watch() { base::spawn_task("ai-threads-reconnect-watch", ai_threads_reconnect_watch()); }

}  // namespace td::ai
