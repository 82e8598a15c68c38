/*
 * Slows the animation of standalone browser windows that are not focused. A pass reads the windows
 * on the main thread, compares them with the remembered modes under a lock, then posts the caps
 * back to the main thread. The remembered modes decide what is logged, not what is sent.
 */
#include "app/window/frame_caps.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>


#include "app/scripts.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/main_thread.h"
#include "shell/script_call.h"
#include "shell/shell.h"

namespace td::app {
namespace {

constexpr int kSlowCap = 4;

struct BrowserWindow {
  std::string label;
  bool in_front = false;
};

struct Speeds {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> mode;  // by window label: the mode last applied
};
Speeds& speeds() {
  static Speeds value;
  return value;
}

// The standalone browser windows (not their tool-tip window), with their focus. Main thread.
std::vector<BrowserWindow> browser_windows() {
  std::vector<BrowserWindow> out;
  auto& shell = shell::Shell::instance();
  for (const auto& label : shell.window_labels()) {
    if (!label.starts_with("tbw-") || label.ends_with("-tip")) continue;
    auto window = shell.window(label);
    // A window that is missing or no longer alive counts as not in front.
    out.push_back({label, window && window->alive() && window->is_focused()});
  }
  return out;
}

// Sends the caps to the content pages of the listed windows. Main thread.
void send_caps(const std::vector<std::pair<std::string, int>>& caps) {
  auto& shell = shell::Shell::instance();
  for (const auto& [label, cap] : caps) {
    // Looked up again by label, as a window may have closed since the pass read the list.
    auto window = shell.window(label);
    if (!window || !window->alive() || window->webview_label().find("-content-") == std::string::npos) continue;
    window->eval(shell::script_call(frame_cap_script(), {{"cap", cap}}), [](shell::EvalResult) {});
  }
}

}  // namespace

boost::asio::awaitable<void> frame_caps_apply_all() {
  auto on_main = [] { return browser_windows(); };
  const std::vector<BrowserWindow> windows = co_await shell::on_main_async(std::move(on_main));
  std::vector<std::pair<std::string, int>> caps;
  {
    std::lock_guard lock(speeds().mutex);
    auto& modes = speeds().mode;
    // Closed windows are dropped, so a label that is used again logs its mode afresh.
    std::erase_if(modes, [&](const auto& entry) {
      return std::ranges::none_of(windows, [&](const BrowserWindow& w) { return w.label == entry.first; });
    });
    for (const BrowserWindow& window : windows) {
      const std::string mode = window.in_front ? "full (in front)" : "slow";
      // A new label starts with an empty mode, which differs from both texts, so its first mode is
      // logged.
      if (std::string& last = modes[window.label]; last != mode) {
        base::log("[tbw-speed] {} -> {}", window.label, mode);
        last = mode;
      }
      // Queued even when the mode is unchanged, so a page loaded since the last pass gets its cap
      // too; 0 stands for full speed.
      caps.emplace_back(window.label, window.in_front ? 0 : kSlowCap);
    }
  }
  shell::post_to_main([caps = std::move(caps)] { send_caps(caps); });
}

void frame_caps_apply_soon(const shell::AppHandle&) { base::spawn_task("tbw-speed", frame_caps_apply_all()); }

}  // namespace td::app
