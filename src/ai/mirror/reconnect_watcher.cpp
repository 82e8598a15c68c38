#include "ai/mirror/reconnect_watcher.h"

#include <cstdint>

#include "ai/activation.h"
#include "ai/census/workbench_eval.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/pane_reload.h"
#include "ai/shared_stores.h"
#include "ai/thread_cache.h"
#include "base/log.h"
#include "base/tasks.h"
#include "webview/vscode_contexts.h"
#include "workspace/runtime/workspace_health.h"

namespace td::ai {

std::string_view reconnect_dialog_script_source();
std::string_view stale_codex_toasts_script_source();

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kCacheAge = 3600s;
constexpr auto kReloadSpacing = 300s;
constexpr std::uint32_t kSightingsToAct = 2;
constexpr const char* kReloadReason = "ambient reconnect dialog (sweep watcher)";

ReconnectWatchNeighbours default_neighbours() {
  ReconnectWatchNeighbours neighbours;
  neighbours.now = [] { return WatchClock::now(); };
  neighbours.sleep = [](WatchClock::duration wait) { return base::sleep_for(wait); };
  neighbours.stream_change = [](WatchClock::duration limit) {
    return ai_tabs_mirror_state_notify().wait_for(limit);
  };
  neighbours.stream_connected = [] { return ai_tabs_mirror_connected(); };
  neighbours.workbench_eval = [](std::string script) {
    return ai_threads_workbench_eval(webview::GateContext{}, std::move(script));
  };
  neighbours.dialog_eval = [](std::string script) {
    return webview::find_in_vscode_contexts_pub(webview::GateContext{}, std::move(script));
  };
  neighbours.workspace_health = [] { return workspace::workspace_health_json(); };
  return neighbours;
}

// What one cycle carries to the next.
struct WatchState {
  std::uint32_t sightings = 0;
  WatchClock::time_point last_request;
};

boost::asio::awaitable<void> clear_stale_toasts(const ReconnectWatchNeighbours& neighbours) {
  const auto tree = ai_threads_cache_get(kCacheAge);
  if (!tree || !all_codex_rows_started(*tree)) co_return;
  const auto cleared = co_await neighbours.workbench_eval(stale_codex_toasts_script());
  if (cleared && !cleared->empty()) {
    base::log("[ai-threads] dismissed {} stale Codex toast(s) (all codex tabs healthy, sweep cadence)", *cleared);
  }
}

boost::asio::awaitable<void> check_dialog(const ReconnectWatchNeighbours& neighbours, WatchState& state) {
  const auto seen = co_await neighbours.dialog_eval(reconnect_dialog_script());
  if (seen != "reconnect-dialog") {
    state.sightings = 0;
    co_return;
  }
  ++state.sightings;
  if (state.sightings < kSightingsToAct) co_return;
  if (std::chrono::duration_cast<std::chrono::seconds>(neighbours.now() - state.last_request) < kReloadSpacing) {
    co_return;
  }
  const json health = co_await neighbours.workspace_health();
  // Not serving yet: the sightings stay, so a later cycle that still sees the dialog asks again.
  if (!health.is_object() || health.value("editor_will_load", json()) != true) co_return;
  base::log("[ai-threads] reconnect dialog seen twice with code-server serving; requesting a pane reload");
  request_pane_reload(kReloadReason);
  state.last_request = neighbours.now();
  state.sightings = 0;
}

}  // namespace

base::Slot<ReconnectWatchNeighbours>& reconnect_watch_neighbours() {
  static base::Slot<ReconnectWatchNeighbours> slot(
      std::make_shared<const ReconnectWatchNeighbours>(default_neighbours()));
  return slot;
}
TD_LIST_SLOT(ai, reconnect_watch_neighbours);

std::string reconnect_dialog_script() { return std::string(reconnect_dialog_script_source()); }
std::string stale_codex_toasts_script() { return std::string(stale_codex_toasts_script_source()); }

bool all_codex_rows_started(const json& tree) {
  std::size_t codex = 0;
  const auto groups = tree.is_object() ? tree.find("groups") : tree.end();
  if (groups == tree.end() || !groups->is_array()) return false;
  for (const json& group : *groups) {
    const auto threads = group.is_object() ? group.find("threads") : group.end();
    if (threads == group.end() || !threads->is_array()) continue;
    for (const json& row : *threads) {
      if (!row.is_object() || row.value("type", json()) != "codex") continue;
      ++codex;
      if (row.value("instantiated", json()) != true) return false;
    }
  }
  return codex > 0;
}

boost::asio::awaitable<void> ai_threads_reconnect_watch() {
  const auto neighbours = reconnect_watch_neighbours().get();
  const ReconnectWatchTiming& timing = neighbours->timing;
  co_await ai_threads_wait_activated(timing.activation_poll);
  // As if the last request were long past: the first one is not held back.
  WatchState state{.last_request = neighbours->now() - 600s};
  co_await neighbours->sleep(timing.first_delay);
  for (;;) {
    // A change that comes while a cycle runs is not remembered: the next cycle waits for the next.
    co_await neighbours->stream_change(timing.change_wait);
    co_await neighbours->sleep(neighbours->stream_connected() ? timing.settle_connected : timing.settle_disconnected);
    co_await clear_stale_toasts(*neighbours);
    co_await check_dialog(*neighbours, state);
  }
}

void spawn_ai_threads_reconnect_watch() { base::spawn_task("ai-threads-reconnect-watch", ai_threads_reconnect_watch()); }

}  // namespace td::ai
