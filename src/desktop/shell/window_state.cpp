/*
 * Turns the main window's geometry into a small JSON file and back into a placement at the next
 * start. At start, decide_placement hands the loaded state and the present monitors to
 * decide_over, which returns a fitted rectangle or the reason for refusing. While running,
 * debounced changes, direct saves and the snapshot loop all end in save_now, which asks the main
 * thread for the window's facts and lets state_to_save choose what is written. Saves can overlap
 * with note_restore_delta, so the shadow delta sits behind a mutex and the change counter is
 * atomic. The spawned tasks capture this, so the WindowGeometry has to outlive them.
 */
#include "desktop/shell/window_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/main_thread.h"
#include "shell/main_wait.h"
#include "shell/screen.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace td::desktop::parts {

// parse_window_state looks the members up by literal key, so a member renamed or added here needs
// the same change there.
BOOST_DESCRIBE_STRUCT(WindowState, (), (x, y, width, height, maximized, monitors))

namespace {

using nlohmann::json;

constexpr std::string_view kFile = "window-state.json";

// The JSON library keeps a non-negative parsed integer as unsigned and a negative one as signed,
// so each kind is compared in its own type. Reading 18446744073709551615 as signed would give -1
// and pass the range test. A number written as 1.0 is a float and is refused.
bool fits_i32(const json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX);
  const auto n = v.get<std::int64_t>();
  return n >= INT32_MIN && n <= INT32_MAX;
}

// Same split as fits_i32: the signed branch turns away negatives such as -1, which a plain
// conversion to 32 bits would turn into 4294967295.
bool fits_u32(const json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= UINT32_MAX;
  const auto n = v.get<std::int64_t>();
  return n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX);
}

// Length shared by two half-open ranges: 0..100 and 60..200 share 40. The floor at zero matters
// because decide_over multiplies two of these, and two negative lengths would give a positive
// area.
std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// Runs a window-system query on the main thread and waits for it at most `limit`.
template <class R>
std::optional<R> ask_main(std::function<R()> query, std::chrono::milliseconds limit) {
  return shell::wait_on_main(std::move(query), limit);
}

// The monitors in physical pixels.
std::optional<std::vector<MonitorRect>> screen_monitors() {
  // Origin and size are both multiplied by the monitor's own scale, so an area of 1280x720 at
  // 1280,0 with scale 2 becomes 2560x1440 at 2560,0. An empty list is returned as none, which
  // decide_over treats as monitors that could not be listed.
  std::vector<MonitorRect> monitors;
  for (const shell::MonitorArea& area : shell::monitor_areas()) {
    const int scale = std::max(1, area.scale);
    monitors.push_back({static_cast<int>(area.origin.x) * scale, static_cast<int>(area.origin.y) * scale,
                        static_cast<int>(area.size.width) * scale, static_cast<int>(area.size.height) * scale});
  }
  if (monitors.empty()) return std::nullopt;
  return monitors;
}

// None when the window is missing or no longer alive. Position and size are read separately, so
// either can be absent while the rest of the facts are filled in.
std::optional<WindowFacts> main_window_facts() {
  auto window = shell::Shell::instance().window("td");
  if (!window || !window->alive()) return std::nullopt;
  const int scale = std::max(1, window->scale_factor());
  WindowFacts facts;
  facts.maximized = window->is_maximized();
  facts.minimized = window->is_minimized();
  if (auto at = window->position()) {
    facts.position = std::pair{static_cast<int>(std::lround(at->x * scale)), static_cast<int>(std::lround(at->y * scale))};
  }
  if (auto size = window->inner_size()) {
    facts.content = std::pair{static_cast<int>(std::lround(size->width * scale)),
                              static_cast<int>(std::lround(size->height * scale))};
    // The outer size is a copy of the content size here, so it does not include the shadow that
    // state_to_save adds for a normal window.
    facts.outer = facts.content;
  }
  return facts;
}

}  // namespace

WindowGeometry::Boundaries WindowGeometry::shell_window(base::Clock& clock) {
  return Boundaries{.clock = clock, .monitors = screen_monitors, .main_window = main_window_facts};
}

WindowGeometry::WindowGeometry(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

// The query has two ways to fail: the outer optional is empty when the main thread gave no answer
// in three seconds, the inner one when no monitor was found. Both are flattened to none.
std::optional<std::vector<MonitorRect>> WindowGeometry::current_monitors() {
  return ask_main<std::optional<std::vector<MonitorRect>>>(boundaries_.monitors, std::chrono::seconds(3))
      .value_or(std::nullopt);
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  // The parser keeps just one value of a repeated key without reporting it, so the callback
  // records the keys of the top-level object (depth 1) to notice a repeat. Returning true keeps
  // every parsed element.
  bool twice = false;
  std::set<std::string> seen;
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) twice = true;
    return true;
  };
  // With exceptions turned off, malformed text yields a discarded value, which is tested before
  // anything is looked up.
  const json doc = json::parse(text, callback, false);
  if (twice || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // These keys must be known to exist before the lookups below, since indexing a const JSON object
  // with a missing key is undefined. Unknown keys are ignored.
  for (const char* key : {"x", "y", "width", "height", "maximized"}) {
    if (!doc.contains(key)) return std::nullopt;
  }
  if (!fits_i32(doc["x"]) || !fits_i32(doc["y"]) || !fits_u32(doc["width"]) || !fits_u32(doc["height"]) ||
      !doc["maximized"].is_boolean()) {
    return std::nullopt;
  }
  WindowState state;
  state.x = doc["x"].get<std::int32_t>();
  state.y = doc["y"].get<std::int32_t>();
  state.width = doc["width"].get<std::uint32_t>();
  state.height = doc["height"].get<std::uint32_t>();
  state.maximized = doc["maximized"].get<bool>();
  // The monitor list may be absent, which leaves it empty; if present, it must be an array holding
  // only strings.
  if (doc.contains("monitors")) {
    if (!doc["monitors"].is_array()) return std::nullopt;
    for (const auto& item : doc["monitors"]) {
      if (!item.is_string()) return std::nullopt;
      state.monitors.push_back(item.get<std::string>());
    }
  }
  return state;
}

std::string serialize_window_state(const WindowState& state) {
  return base::members_json<nlohmann::ordered_json>(state).dump();
}

// Gives one text per monitor, such as 1920x1080@0,0. Sorting makes the result independent of the
// order in which monitors are listed, so only a real change of size or position counts as a
// changed layout.
std::vector<std::string> monitor_signature(const std::vector<MonitorRect>& monitors) {
  std::vector<std::string> signature;
  for (const auto& m : monitors) signature.push_back(fmt::format("{}x{}@{},{}", m.width, m.height, m.x, m.y));
  std::sort(signature.begin(), signature.end());
  return signature;
}

std::expected<PlacementDecision, std::string> decide_over(const std::optional<WindowState>& saved,
                                                          const std::optional<std::vector<MonitorRect>>& monitors) {
  if (!saved) return std::unexpected(std::string("no saved window state yet"));
  const auto signature = monitors ? monitor_signature(*monitors) : std::vector<std::string>{};
  // A changed layout does not refuse the saved place by itself; it only alters the wording of the
  // reasons.
  const bool changed = signature != saved->monitors;
  // Wrapping 32-bit arithmetic, as the saved numbers are.
  const auto probe_x = static_cast<std::int32_t>(static_cast<std::uint32_t>(saved->x) + saved->width / 2);
  const auto probe_y = static_cast<std::int32_t>(static_cast<std::uint32_t>(saved->y) + 20u);
  // The probe point is the middle of the window's top edge, 20 pixels down: a window at 100,50
  // that is 800 wide is probed at 500,70. The first monitor containing it is the one the window is
  // fitted to. Without a monitor list nothing is found and the default is used.
  const MonitorRect* found = nullptr;
  if (monitors) {
    for (const auto& m : *monitors) {
      if (m.x <= probe_x && probe_x < m.x + m.width && m.y <= probe_y && probe_y < m.y + m.height) {
        found = &m;
        break;
      }
    }
  }
  if (!found) {
    return std::unexpected(fmt::format("saved position {},{} has no monitor under its title bar{}, using the default",
                                       saved->x, saved->y, changed ? " (monitor layout changed)" : ""));
  }
  // Widened to 64 bits before multiplying, since two 32-bit sizes can overflow. A zero area skips
  // the division and leaves the fraction at 0, which is refused below.
  const std::int64_t area = static_cast<std::int64_t>(saved->width) * saved->height;
  double fraction = 0;
  if (area != 0 && monitors) {
    std::int64_t visible = 0;
    for (const auto& m : *monitors) {
      visible += overlap(saved->x, std::int64_t{saved->x} + saved->width, m.x, std::int64_t{m.x} + m.width) *
                 overlap(saved->y, std::int64_t{saved->y} + saved->height, m.y, std::int64_t{m.y} + m.height);
    }
    fraction = static_cast<double>(visible) / static_cast<double>(area);
  }
  // On a single 1920x1080 monitor, a 1000x800 window at -400,0 shows 600 of its 1000 columns, 60%,
  // and goes on to be fitted. At -460,0 it shows 54% and is refused.
  if (fraction < 0.55) {
    return std::unexpected(fmt::format("only {:.0f}% of the saved window would be on screen, using the default",
                                       fraction * 100));
  }
  const MonitorRect& m = *found;
  // The size is raised to at least 400x300 and then cut to the monitor, so the monitor wins if it
  // is smaller. Because the size now fits, the upper bounds used for x and y cannot lie left of or
  // above the monitor's origin. The 1000x800 window at -400,0 moves to 0,0; one at 0,600 on a
  // 1080-high monitor moves up to 280.
  const int width = std::min<std::int64_t>(m.width, std::max<std::int64_t>(saved->width, 400));
  const int height = std::min<std::int64_t>(m.height, std::max<std::int64_t>(saved->height, 300));
  const int x = std::min(m.x + m.width - width, std::max(saved->x, m.x));
  const int y = std::min(m.y + m.height - height, std::max(saved->y, m.y));
  const bool same_xwh = static_cast<std::int64_t>(width) == saved->width &&
                        static_cast<std::int64_t>(height) == saved->height && x == saved->x;
  const bool same_y = y == saved->y;
  std::string note;
  if (same_xwh && same_y) {
    note = changed ? "restored on a changed monitor layout, still fully reachable" : "restored exactly";
  } else {
    note = changed ? "restored and fitted to the current monitor (layout changed since last run)"
                   : "restored, fitted to the monitor";
  }
  return PlacementDecision{.restore = true, .reason = note, .x = x, .y = y, .width = width, .height = height,
                           .maximized = saved->maximized};
}

std::optional<WindowState> state_to_save(const WindowFacts& facts, const std::optional<WindowState>& saved,
                                         std::pair<int, int> shadow, std::vector<std::string> signature) {
  WindowState state;
  if (facts.maximized) {
    // A maximized window keeps the rectangle saved earlier, so the normal size survives a
    // maximized session. Without a usable one, the current facts are taken, with 0,0 and 1400x900
    // standing in for missing values.
    if (saved && saved->width != 0) {
      state.x = saved->x;
      state.y = saved->y;
      state.width = saved->width;
      state.height = saved->height;
    } else {
      const auto at = facts.position.value_or(std::pair{0, 0});
      const auto size = facts.outer.value_or(std::pair{1400, 900});
      state.x = at.first;
      state.y = at.second;
      state.width = static_cast<std::uint32_t>(std::max(0, size.first));
      state.height = static_cast<std::uint32_t>(std::max(0, size.second));
    }
    state.maximized = true;
  } else {
    if (!facts.position || !facts.content) return std::nullopt;
    state.x = facts.position->first;
    state.y = facts.position->second;
    // The shadow measured by note_restore_delta is added back, so content of 1348x848 with a delta
    // of 52,52 is saved as 1400x900. Without it the window would shrink by that amount at each
    // save and restore.
    state.width = static_cast<std::uint32_t>(std::max(1, facts.content->first + shadow.first));
    state.height = static_cast<std::uint32_t>(std::max(1, facts.content->second + shadow.second));
    state.maximized = false;
  }
  // A minimized window or one under 200x150 saves nothing, which leaves the earlier file in place.
  if (facts.minimized) return std::nullopt;
  if (state.width < 200 || state.height < 150) return std::nullopt;
  state.monitors = std::move(signature);
  return state;
}

// The text serves as a fingerprint: start_saver compares it with the last one and saves only when
// it differs.
std::optional<std::string> snapshot_text(const WindowFacts& facts) {
  if (facts.minimized || !facts.position || !facts.content) return std::nullopt;
  return fmt::format("{},{} {}x{} max={}", facts.position->first, facts.position->second, facts.content->first,
                     facts.content->second, facts.maximized);
}


std::optional<WindowState> load_window_state() {
  auto text = base::read_text_file(base::dirs_path_pub(kFile));
  if (!text) return std::nullopt;
  return parse_window_state(*text);
}

void WindowGeometry::save_now() {
  auto facts =
      ask_main<std::optional<WindowFacts>>(boundaries_.main_window, std::chrono::seconds(3)).value_or(std::nullopt);
  if (!facts) return;
  std::pair<int, int> shadow;
  {
    std::lock_guard lock(delta_mutex_);
    shadow = restore_delta_;
  }
  // The file is read back only for a maximized window, the one case where state_to_save uses the
  // earlier rectangle.
  const auto saved = facts->maximized ? load_window_state() : std::nullopt;
  auto monitors = current_monitors();
  auto state = state_to_save(*facts, saved, shadow, monitors ? monitor_signature(*monitors) : std::vector<std::string>{});
  if (!state) return;
  const auto path = base::dirs_path_pub(kFile);
  if (auto written = base::write_file_atomic(path, serialize_window_state(*state), 0644); !written) {
    base::log("[window-state] could not write {}: {}", path.string(), written.error());
  }
}

std::expected<PlacementDecision, std::string> WindowGeometry::decide_placement(const shell::AppHandle&) {
  return decide_over(load_window_state(), current_monitors());
}

void WindowGeometry::note_restore_delta(int width_delta, int height_delta) {
  // Both differences must lie in 1 to 120 pixels. Any other pair is ignored and the delta noted
  // before stays in force.
  if (width_delta < 1 || width_delta > 120 || height_delta < 1 || height_delta > 120) return;
  {
    std::lock_guard lock(delta_mutex_);
    restore_delta_ = {width_delta, height_delta};
  }
  base::log("[window-state] the window reads {}x{} smaller than the size set (client-side shadow): saved sizes add it back",
            width_delta, height_delta);
}

void WindowGeometry::note_window_change(const shell::AppHandle&) {
  // Each change takes the next number and its task saves only if that number is still the latest
  // after the wait. Of three quick changes numbered 1, 2 and 3, the first two wake to find 3 and
  // stop.
  const std::uint64_t generation = ++change_generation_;
  const auto wait = options_.debounce;
  // A debounce: only the last change of a burst (a window drag) saves, once the burst is over.
  base::spawn_task("window-state debounce", [this, generation, wait]() -> boost::asio::awaitable<void> {
    co_await boundaries_.clock.sleep_for(wait);
    if (change_generation_.load() != generation) co_return;
    auto save = [this] { save_now(); };
    // save_now waits on the main thread and writes a file, so it runs as blocking work and not
    // inside the coroutine.
    co_await base::post_blocking("window-state save", std::move(save));
  });
}

void WindowGeometry::save(const shell::AppHandle&) { save_now(); }

void WindowGeometry::start_saver(const shell::AppHandle&, const std::shared_ptr<shell::Window>& window) {
  base::spawn_task("window-state snapshot", [this, window]() -> boost::asio::awaitable<void> {
    base::log("[window-state] periodic snapshot started");
    // Starts empty, so the first readable snapshot always differs and triggers a save.
    std::optional<std::string> last;
    std::uint64_t ticks = 0;
    while (window) {
      const Options timing = options_;
      co_await boundaries_.clock.sleep_for(timing.snapshot_every);
      ++ticks;
      auto probe = [this, limit = timing.probe_limit]() -> std::optional<std::string> {
        auto facts = ask_main<std::optional<WindowFacts>>(boundaries_.main_window, limit).value_or(std::nullopt);
        return facts ? snapshot_text(*facts) : std::nullopt;
      };
      auto probed = co_await base::within(boundaries_.clock, timing.probe_limit,
                                          base::post_blocking("window-state probe", std::move(probe)));
      // An empty outer result means the probe ran out of time; an empty inner one, handled below,
      // means the window was minimized or unreadable. Timeouts are logged only on every fifteenth
      // tick, about five minutes apart at the default interval, to keep a stuck main thread from
      // filling the log.
      if (!probed) {
        if (ticks % 15 == 0) base::log("[window-state] geometry probe timed out, skipping this tick");
        continue;
      }
      if (!*probed || *probed == last) continue;
      auto save = [this] { save_now(); };
      co_await base::post_blocking("window-state save", std::move(save));
      base::log("[window-state] snapshot saved: {}", **probed);
      last = *probed;
    }
  });
}

}  // namespace td::desktop::parts
