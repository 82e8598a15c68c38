#include "app/window/hidden_quiet.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "base/async_mutex.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::app {
namespace {

enum Applied : std::uint8_t { kNone = 0, kDraws = 1, kQuiet = 2 };

std::atomic<std::uint8_t> g_applied{kNone};

// One pass at a time, each reading the window when its turn comes: a pass that was skipped while
// another ran could leave the state that other pass read before the window changed.
base::AsyncMutex& apply_turn() {
  // The program has one main window, so one turn for passes over its hidden state; never freed.
  static auto* mutex = new base::AsyncMutex;
  return *mutex;
}

using Parked = base::Guarded<std::set<std::string, std::less<>>>;
Parked& parked() {
  // The program has one main window, so one set of panels parked while it is hidden.
  static Parked value;
  return value;
}

// Whether the main window is off screen; none without a main window.
std::optional<bool> main_off_screen() {
  auto& shell = shell::Shell::instance();
  const auto label = base::main_window_label(shell.window_labels());
  if (!label) return std::nullopt;
  auto window = shell.window(*label);
  if (!window || !window->alive()) return std::nullopt;
  if (!window->is_visible()) return true;
  return window->is_minimized();
}

}  // namespace

void hidden_quiet_set_parked(std::string_view label, bool parked_now) {
  bool changed = false;
  {
    std::lock_guard lock(parked().mutex);
    if (parked_now) {
      changed = parked().value.emplace(label).second;
    } else if (auto it = parked().value.find(label); it != parked().value.end()) {
      parked().value.erase(it);
      changed = true;
    }
  }
  if (changed) {
    base::log("[hidden-quiet] tab {} {}", label,
              parked_now ? "in the background: stops drawing" : "showing: draws again");
  }
}

void hidden_quiet_forget(std::string_view label) {
  std::lock_guard lock(parked().mutex);
  if (auto it = parked().value.find(label); it != parked().value.end()) parked().value.erase(it);
}

boost::asio::awaitable<void> hidden_quiet_apply() {
  const base::AsyncMutex::Guard turn = co_await apply_turn().lock();
  auto on_main = [] { return main_off_screen(); };
  const std::optional<bool> off_screen = co_await shell::on_main_async(std::move(on_main));
  if (!off_screen) co_return;
  workspace::set_main_window_off_screen(*off_screen);
  if (*off_screen) {
    const bool held = workspace::webviews_awake_held();
    const std::uint8_t state = held ? kDraws : kQuiet;
    if (g_applied.exchange(state) != state) {
      base::log("[hidden-quiet] main window {}", held ? "hidden, held awake for work that needs a page: webviews draw"
                                                      : "hidden: webviews stop drawing");
    }
  } else if (g_applied.exchange(kDraws) != kDraws) {
    base::log("[hidden-quiet] main window {}", "on screen: webviews draw again");
  }
}

void hidden_quiet_apply_soon(const shell::AppHandle&) { base::spawn_task("hidden-quiet", hidden_quiet_apply()); }

}  // namespace td::app
