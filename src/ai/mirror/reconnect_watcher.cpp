/*
 * Each cycle of the watcher waits for a change of the tab stream, lets the page settle, clears
 * stale notifications if the cached census shows every Codex tab started, and then probes for the
 * reconnect dialog. The count of sightings and the time of the last request live in a State inside
 * run()'s frame, so they last as long as the loop. A reload request needs two sightings in a row,
 * the spacing since the last request, and a health report that the editor will load.
 */
#include "ai/mirror/reconnect_watcher.h"

#include <cstdint>

#include "core/ai/activation.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/workbench_eval.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/health/health.h"

namespace td::ai {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kReloadSpacing = 300s;
constexpr std::uint32_t kSightingsToAct = 2;
constexpr const char* kReloadReason = "ambient reconnect dialog (sweep watcher)";

boost::asio::awaitable<void> clear_stale_toasts(const webview::FrameBus& frames, ThreadCacheStores& cache,
                                                const base::Clock& clock) {
  // The cached census decides, not the page: without a tree, or with one Codex row not started, no
  // script runs and the notifications stay.
  const auto tree = ai_threads_cache_get(cache, kLastCensusAge, clock);
  if (!tree || !all_codex_rows_started(*tree)) co_return;
  const auto cleared = co_await ai_threads_workbench_eval(frames, webview::GateContext{}, stale_codex_toasts_script());
  if (cleared && !cleared->empty()) {
    base::log("[ai-threads] dismissed {} stale Codex toast(s) (all codex tabs healthy, sweep cadence)", *cleared);
  }
}

}  // namespace

// What one cycle carries to the next.
struct ReconnectWatch::State {
  // Cycles in a row that saw the dialog; any other answer, or a request made, sets it back to 0.
  std::uint32_t sightings = 0;
  base::TimePoint last_request;
};

ReconnectWatch::ReconnectWatch(Boundaries boundaries) : ReconnectWatch(std::move(boundaries), Options{}) {}

ReconnectWatch::ReconnectWatch(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

boost::asio::awaitable<void> ReconnectWatch::check_dialog(State& state) {
  const auto seen = co_await ai_threads_workbench_text(boundaries_.frames, webview::GateContext{},
                                                       reconnect_dialog_script(), options_.dialog_limit);
  if (seen != "reconnect-dialog") {
    state.sightings = 0;
    co_return;
  }
  ++state.sightings;
  if (state.sightings < kSightingsToAct) co_return;
  // Held back with the sightings kept: at 250 s after a request nothing is asked, and the first
  // cycle past 300 s that still sees the dialog goes on at once.
  if (std::chrono::duration_cast<std::chrono::seconds>(boundaries_.clock.now() - state.last_request) < kReloadSpacing) {
    co_return;
  }
  auto read_health = [] { return health::workspace_health_json(); };
  // The health read may block, so it runs off the coroutine's own thread.
  const json health = co_await base::post_blocking("workspace-health", read_health);
  // Not serving yet: the sightings stay, so a later cycle that still sees the dialog asks again.
  if (!health.is_object() || health.value("editor_will_load", json()) != true) co_return;
  base::log("[ai-threads] reconnect dialog seen twice with code-server serving; requesting a pane reload");
  if (boundaries_.reload_pane) boundaries_.reload_pane(kReloadReason);
  // Noted even when no callback is set, so the log line above is spaced by 300 s as well.
  state.last_request = boundaries_.clock.now();
  state.sightings = 0;
}

std::string reconnect_dialog_script() { return std::string(reconnect_dialog_script_source()); }
std::string stale_codex_toasts_script() { return std::string(stale_codex_toasts_script_source()); }

bool all_codex_rows_started(const json& tree) {
  std::size_t codex = 0;
  for (const json* row : census_thread_rows(tree)) {
    if (row->value("type", json()) != "codex") continue;
    ++codex;
    // A row without the field reads as null and counts as not started.
    if (row->value("instantiated", json()) != true) return false;
  }
  // A tree with no Codex rows gives false, so an empty census never clears a notification.
  return codex > 0;
}

boost::asio::awaitable<void> ReconnectWatch::run() {
  base::Clock& clock = boundaries_.clock;
  co_await ai_threads_wait_activated(clock, options_.activation_poll);
  // As if the last request were long past: the first one is not held back.
  State state{.last_request = clock.now() - 600s};
  co_await clock.sleep_for(options_.first_delay);
  for (;;) {
    // A change that comes while a cycle runs is not remembered: the next cycle waits for the next.
    co_await boundaries_.stream_change(options_.change_wait);
    // The state is read after the wait, so a wait that merely ran out also gets the pause that
    // fits the connection now.
    co_await clock.sleep_for(ai_tabs_mirror_connected() ? options_.settle_connected : options_.settle_disconnected);
    co_await clear_stale_toasts(boundaries_.frames, boundaries_.cache, clock);
    co_await check_dialog(state);
  }
}

// The task runs on this object's members, so the watcher must outlive it.
void ReconnectWatch::spawn() { base::spawn_task("ai-threads-reconnect-watch", run()); }

}  // namespace td::ai
