/*
 * Turns key presses on the main window into zoom, inspector and full-screen actions, and keeps the
 * window title in step with the update channel. A key goes from the installed handler through
 * window_shortcut, which only classifies it, to linux_window_shortcuts, which acts on the live
 * "td" window. Entering full screen stores whether the window was maximized; leaving it takes that
 * memory back and starts timed follow-up steps on the main loop. The title follower runs as its
 * own task and hops to the main thread to touch the window.
 */
#include "app/window/shortcuts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "app/window/scripts.h"
#include "app/window/zoom.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "shell/main_loop.h"
#include "shell/main_thread.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "core/telemetry/telemetry.h"

namespace td::app {

namespace {

using Kind = WindowShortcut::Kind;

std::atomic<bool>& fs_was_maximized() {
  // The program has one main window, so one memory of whether it was maximized before full screen.
  static std::atomic<bool> value{false};
  return value;
}

std::shared_ptr<shell::Window> td_window() {
  auto window = shell::Shell::instance().window("td");
  return window && window->alive() ? window : nullptr;
}

void eval_ignoring(shell::Window& window, const std::string& script) { window.eval(script, nullptr); }

// Handed by value from one timed step to the next. The shared_ptr keeps the window object valid
// between steps, but the window itself may have closed, so the steps check alive().
struct LeaveFollowUp {
  std::shared_ptr<shell::Window> window;
  bool was_maximized = false;
  int attempt = 0;
  FullscreenFollowUp timing;
};

void finish_follow_up(const LeaveFollowUp& follow) {
  if (!follow.was_maximized || !follow.window->alive()) return;
  // Un-maximise then maximise: some window managers restore the pre-full-screen size otherwise.
  follow.window->unmaximize();
  shell::after(follow.timing.remaximize_pause, [window = follow.window] { window->maximize(); });
}

// Runs one retry period after the previous request. With the default 300 ms the checks fall at
// about 300, 600 and 900 ms; each one that still finds full screen asks again, and the third then
// finishes without a further check. A closed window also ends the chain.
void follow_up_step(LeaveFollowUp follow) {
  ++follow.attempt;
  if (!follow.window->alive() || !follow.window->is_fullscreen()) {
    finish_follow_up(follow);
    return;
  }
  base::log("[window] still full screen {} ms after leaving it: asking again ({}/3)", follow.attempt * 300,
            follow.attempt);
  follow.window->set_fullscreen(false);
  if (follow.attempt >= 3) {
    finish_follow_up(follow);
    return;
  }
  const auto retry = follow.timing.retry;
  shell::after(retry, [follow = std::move(follow)] { follow_up_step(follow); });
}

std::optional<std::string>& last_vb_version() {
  // The program has one main window title, so one bridge app version shown in it.
  static std::optional<std::string> version;
  return version;
}

std::mutex& last_vb_version_mutex() {
  // The program has one main window title, so one lock on the version shown in it.
  static std::mutex mutex;
  return mutex;
}

// last_channel starts empty and so differs from both channel names: the first round with a known
// tier sets the title even if the channel never changes. It is updated only after the title was
// applied, so a round without a live window is tried again after the next interval.
boost::asio::awaitable<void> title_follower(std::chrono::milliseconds interval, base::Clock& clock) {
  std::string last_channel;
  for (;;) {
    co_await clock.sleep_for(interval);
    if (!telemetry::current_tier_if_known()) continue;
    const std::string channel = linux_title_channel();
    if (channel == last_channel) continue;
    auto on_main = [] {
      auto window = td_window();
      if (!window) return false;
      std::optional<std::string> version;
      {
        // The version is copied out and the lock released before build_td_title runs, because that
        // function locks the same non-recursive mutex when it gets a version and would deadlock.
        std::lock_guard lock(last_vb_version_mutex());
        version = last_vb_version();
      }
      window->set_title(build_td_title(version));
      return true;
    };
    const bool applied = co_await shell::on_main_async(std::move(on_main));
    if (!applied) continue;
    base::log("[window] title follows the update channel: {}", channel);
    last_channel = channel;
  }
}

}  // namespace

std::optional<WindowShortcut> window_shortcut(bool ctrl, bool shift, bool alt, std::string_view key) {
  if (!ctrl && !shift && !alt) {
    if (key == "Escape") return WindowShortcut{Kind::leave_fullscreen};
    if (key == "F11") return WindowShortcut{Kind::toggle_fullscreen};
  }
  // Shift is not tested for the zoom keys, since on many layouts it is needed to type plus or
  // underscore. Escape or F11 with a modifier falls through to here and matches nothing.
  if (!ctrl || alt) return std::nullopt;
  if (key == "plus" || key == "equal" || key == "KP_Add") return WindowShortcut{Kind::zoom, 0.1};
  if (key == "minus" || key == "underscore" || key == "KP_Subtract") return WindowShortcut{Kind::zoom, -0.1};
  // The keypad's 0 key reports KP_Insert when Num Lock is off, and Shift+0 reports parenright on a
  // US layout. The delta of 0 means reset, not a step of nothing.
  if (key == "0" || key == "KP_0" || key == "KP_Insert" || key == "parenright") return WindowShortcut{Kind::zoom, 0};
  if (shift && (key == "i" || key == "I")) return WindowShortcut{Kind::devtools};
  return std::nullopt;
}

// Rounding keeps repeated steps of 0.1 from piling up floating-point error. From 1.0 a step up
// gives 1.1; from 3.0 it gives 3.1, clamped back to 3.0.
double next_zoom(double current, double delta) {
  if (delta == 0) return 1.0;
  const double clamped = std::clamp(current + delta, 0.5, 3.0);
  return std::round(clamped * 10) / 10;  // std::round takes halves away from zero
}

void install_window_shortcuts(shell::Window& window, shell::AppHandle app, FullscreenFollowUp follow_up) {
  shell::expect_main_thread();
  window.on_key_press([app = std::move(app), follow_up](const shell::PressedKey& key) {
    return linux_window_shortcuts(app, key.ctrl, key.shift, key.alt, key.key, follow_up);
  });
}

bool linux_window_shortcuts(const shell::AppHandle& app, bool ctrl, bool shift, bool alt, std::string_view key,
                            const FullscreenFollowUp& follow_up) {
  const auto shortcut = window_shortcut(ctrl, shift, alt, key);
  if (!shortcut) return false;
  switch (shortcut->kind) {
    case Kind::zoom: {
      // The step starts from the saved level, not from the web view, and is saved before the
      // window is looked up, so the key changes the level even when no window is alive.
      const double factor = next_zoom(get_saved_zoom(), shortcut->delta);
      save_zoom(factor);
      if (auto window = td_window()) {
        window->set_zoom(factor);
        // The page sees the level to the hundredth.
        const double shown = std::round(factor * 100) / 100;
        eval_ignoring(*window, shell::script_call(zoom_change_script(), {{"zoom", shown}}));
      }
      base::log("[zoom] keyboard -> {:.0f}% (linux window shortcut)", factor * 100);
      return true;
    }
    case Kind::devtools: {
      auto window = td_window();
      // close_inspector() decides the toggle: true means the key press is done, otherwise the
      // inspector is opened.
      if (window && window->close_inspector()) {
        base::log("[devtools] Ctrl+Shift+I closed the inspector (linux window shortcut)");
      } else {
        base::log("[devtools] Ctrl+Shift+I (linux window shortcut)");
        (void)open_devtools();
      }
      return true;
    }
    case Kind::toggle_fullscreen: {
      auto window = td_window();
      if (!window) return true;
      if (window->is_fullscreen()) {
        linux_leave_fullscreen(window, app, follow_up);
        base::log("[window] F11: fullscreen off (linux window shortcut)");
      } else {
        // Must be read before unmaximize(), or the state to restore on leaving would be lost.
        const bool maximized = window->is_maximized();
        fs_was_maximized().store(maximized);
        if (maximized) window->unmaximize();
        window->set_fullscreen(true);
        base::log("[window] F11: fullscreen on (linux window shortcut)");
      }
      return true;
    }
    case Kind::leave_fullscreen: {
      auto window = td_window();
      if (window && window->is_fullscreen()) {
        linux_leave_fullscreen(window, app, follow_up);
        base::log("[window] Esc: fullscreen off (linux window shortcut)");
      }
      // The page gets this event on each plain Escape while the window lives, whether or not full
      // screen was on.
      if (window) eval_ignoring(*window, shell::script_call(page_event_script(), {{"name", "td-escape"}}));
      return false;  // the page sees Escape too
    }
  }
  return false;
}

void linux_leave_fullscreen(const std::shared_ptr<shell::Window>& window, const shell::AppHandle& app,
                            const FullscreenFollowUp& follow_up) {
  window->set_fullscreen(false);
  if (app) app->emit("td-fullscreen-left", {{"reason", "shortcut"}});
  LeaveFollowUp follow;
  follow.window = window;
  // exchange takes the memory and clears it, so a later leave without a new F11 entry does not
  // maximize the window again.
  follow.was_maximized = fs_was_maximized().exchange(false);
  follow.timing = follow_up;
  const auto retry = follow.timing.retry;
  shell::after(retry, [follow = std::move(follow)] { follow_up_step(follow); });
}

// Returns success as soon as the work is queued; a missing window shows up only in the log. The
// window labelled "main" is the fallback when "td" is gone.
std::expected<void, std::string> open_devtools() {
  base::log("[devtools] open_devtools command invoked");
  shell::post_to_main([] {
    auto& shell = shell::Shell::instance();
    auto window = shell.window("td");
    if (!window || !window->alive()) window = shell.window("main");
    if (!window || !window->alive() || !window->has_web_view()) {
      base::log("[devtools] no main window to open DevTools on");
      return;
    }
    window->show_inspector();
    base::log("[devtools] Opened DevTools on main window");
  });
  return {};
}

std::string build_td_title(const std::optional<std::string>& version) {
  if (version) {
    std::lock_guard lock(last_vb_version_mutex());
    last_vb_version() = *version;
  }
  return "Velk Tessaren";
}

// The tier known in memory wins over the file, whose text is trimmed so that a trailing newline
// does not spoil the comparison. A missing file or a value other than exactly "insiders" gives
// "release".
std::string linux_title_channel() {
  std::string tier;
  if (auto known = telemetry::current_tier_if_known()) {
    tier = *known;
  } else if (auto text = base::read_text_file(base::dirs_path_pub("telemetry-tier.txt"))) {
    tier = base::trim(*text);
  }
  return tier == "insiders" ? "insiders" : "release";
}

void spawn_linux_title_follows_tier(shell::AppHandle, base::Clock& clock, std::chrono::milliseconds interval) {
  base::spawn_task("title follower", title_follower(interval, clock));
}

}  // namespace td::app
