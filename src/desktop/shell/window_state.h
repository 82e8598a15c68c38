#pragma once

// The main window's saved geometry: window-state.json, the choice at start between the saved
// place and the centred default, and the saves after moves, resizes, closing and a periodic look.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/desktop/desktop.h"
#include "shell/app_shell.h"

namespace td::shell {
class Window;
}

namespace td::desktop::parts {

struct WindowState {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool maximized = false;
  std::vector<std::string> monitors;
  bool operator==(const WindowState&) const = default;
};

// A monitor's rectangle in physical pixels of the virtual desktop.
struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// What the window system says about the window, in physical pixels; a query that failed is none.
struct WindowFacts {
  bool maximized = false;
  bool minimized = false;
  std::optional<std::pair<int, int>> position;  // outer frame
  std::optional<std::pair<int, int>> content;   // content area
  std::optional<std::pair<int, int>> outer;     // outer size
};

// The file's text: none when it is invalid (a member twice, of the wrong type, or missing).
std::optional<WindowState> parse_window_state(std::string_view text);
std::string serialize_window_state(const WindowState& state);
std::vector<std::string> monitor_signature(const std::vector<MonitorRect>& monitors);

// The plan for the saved state on these monitors (none: they could not be listed), or the reason
// to use the default.
std::expected<PlacementDecision, std::string> decide_over(const std::optional<WindowState>& saved,
                                                          const std::optional<std::vector<MonitorRect>>& monitors);
// What a save writes for the window now, or none when nothing is to be saved.
std::optional<WindowState> state_to_save(const WindowFacts& facts, const std::optional<WindowState>& saved,
                                         std::pair<int, int> shadow, std::vector<std::string> signature);
// The periodic snapshot's text of the window: none while it is minimised or unreadable.
std::optional<std::string> snapshot_text(const WindowFacts& facts);

std::optional<WindowState> load_window_state();

// The main window's geometry kept across starts: the choice at start, the saves after changes
// and the periodic look.
class WindowGeometry {
 public:
  struct Options {
    std::chrono::milliseconds debounce{700};
    std::chrono::milliseconds snapshot_every{20000};
    std::chrono::milliseconds probe_limit{3000};
  };
  // The window-system side: the monitors and the main window's facts (asked on the main thread).
  struct Boundaries {
    base::Clock& clock;
    std::function<std::optional<std::vector<MonitorRect>>()> monitors;
    std::function<std::optional<WindowFacts>()> main_window;
  };
  // The screen's monitors and the "td" window of the shell.
  static Boundaries shell_window(base::Clock& clock);

  explicit WindowGeometry(Boundaries boundaries) : WindowGeometry(std::move(boundaries), Options{}) {}
  WindowGeometry(Boundaries boundaries, Options options);

  void save_now();
  std::expected<PlacementDecision, std::string> decide_placement(const shell::AppHandle& app);
  void note_restore_delta(int width_delta, int height_delta);
  void note_window_change(const shell::AppHandle& app);
  void save(const shell::AppHandle& app);
  void start_saver(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);

 private:
  std::optional<std::vector<MonitorRect>> current_monitors();

  Boundaries boundaries_;
  Options options_;
  std::mutex delta_mutex_;
  std::pair<int, int> restore_delta_{0, 0};
  std::atomic<std::uint64_t> change_generation_{0};
};

}  // namespace td::desktop::parts
