/*
 * Freezes the desktop as a picture in memory, lets a page draw over it in a full-screen window,
 * and turns the result into a file, a clipboard image and a preview card. start_annotate runs
 * freeze_task in the background: capture, decode, window, then a watchdog. The page works through
 * answer_annotate_command, which cuts crops from the frame and hands the finished PNG to finish.
 * The frame and the last result each sit behind a mutex of their own. Window work belongs to the
 * main thread, so code on other threads posts it there or waits for it with a limit.
 */
#include "desktop/tools/annotate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/commands/app_commands.h"
#include "base/base64.h"
#include "base/child_process.h"
#include "base/dirs.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "control/answers.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "desktop/tools/clipboard.h"
#include "desktop/tools/picture.h"
#include "desktop/tools/portal.h"
#include "desktop/tools/reaper.h"
#include "shell/main_thread.h"
#include "shell/main_wait.h"
#include "shell/origins.h"
#include "shell/screen.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace td::desktop::parts {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The shell finds windows by these labels, so the label set at creation and the one passed to
// open_window must stay the same.
constexpr std::string_view kFreezeWindow = "annotate-desktop";
constexpr std::string_view kBarWindow = "annotate-bar";
constexpr std::string_view kPreviewWindow = "annotate-preview";
// Used when the saved color is missing or fails is_hex_color.
constexpr std::string_view kDefaultColor = "#f85149";

// The page shows the PNG; the crops are cut from the pixels.
struct Frozen {
  // Encoded once when the frame is kept, so frozen_json only has to put the data prefix before it.
  std::string png_base64;
  Picture picture;
};

// The last finished annotation, kept so that it can be shown, copied again or revealed after the
// overlay has closed.
struct Last {
  std::string png;
  std::string path;
  // Empty means that the copy was confirmed; last_json derives "copied" from it.
  std::optional<std::string> clipboard_error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Stays set after the overlay closes; the next freeze_frame replaces it.
constinit base::Guarded<std::optional<Frozen>> frozen;
// Not behind the frame's mutex: the main thread reads it while a crop may hold that one.
constinit base::Locked<Monitor> frozen_rect;
constinit base::Guarded<std::optional<Last>> last;

// True from start_freeze until freeze_task has built the window or given up. It covers the time in
// which no window exists yet, so a second start can't capture again. Each early exit of
// freeze_task has to clear it, or the tool would not open again in this process.
std::atomic<bool> starting{false};
// Makes the read, the change and the write in bar_save one step, so two savers can't lose each
// other's keys.
std::mutex bar_file_mutex;

bool is_tool(std::string_view tool) { return tool == "pen" || tool == "box" || tool == "arrow" || tool == "snip"; }
// Unknown or empty text becomes "multi", so the rest of the code meets just two modes.
std::string normal_mode(std::string_view mode) { return mode == "auto" ? "auto" : "multi"; }
std::string normal_tool(std::string_view tool) { return is_tool(tool) ? std::string(tool) : "pen"; }

fs::path bar_file() { return base::dirs_path_pub("annotate-bar.json"); }

// Reads the file again under the lock, lets the callback edit the object and writes it back whole.
// Keys the callback doesn't touch survive: saving dx and dy keeps tool, color and mode. The
// callback must not call bar_save itself, because the mutex isn't recursive.
void bar_save(const std::function<void(json&)>& change) {
  std::lock_guard lock(bar_file_mutex);
  json saved = bar_saved();
  change(saved);
  std::error_code ec;
  fs::create_directories(bar_file().parent_path(), ec);
  (void)base::write_file_atomic(bar_file(), saved.dump(), 0644);
}

// A window of the shell, when it is open. Main thread.
std::shared_ptr<shell::Window> open_window(std::string_view label) {
  // Being registered isn't enough: a window counts as open only while alive() holds.
  auto window = shell::Shell::instance().window(label);
  if (window && window->alive()) return window;
  return nullptr;
}

// How long a lookup from off the main thread may take; past this the window counts as absent.
constexpr std::chrono::seconds kLookLimit{5};

// For blocking callers.
bool window_exists(std::string_view label) {
  // The lambda owns a copy of the label, since the wait can reach its limit before the main thread
  // gets to the lookup.
  auto look = [label = std::string(label)] { return open_window(label) != nullptr; };
  return shell::wait_on_main(std::move(look), kLookLimit).value_or(false);
}

// Suspends instead of blocking its thread, as freeze_task needs. The label is taken by value
// because a view could dangle once the coroutine suspends.
boost::asio::awaitable<bool> window_exists_async(std::string label) {
  auto look = [label] { return open_window(label) != nullptr; };
  const std::optional<bool> seen = co_await base::within(kLookLimit, shell::on_main_async(std::move(look)));
  co_return seen.value_or(false);
}

// Main thread.
void close_on_main() {
  if (auto bar = open_window(kBarWindow)) {
    // The position has to be read while the bar is still open, so the offset is saved before
    // close().
    if (auto position = bar->position()) {
      const Monitor mon = frozen_monitor();
      const int scale = std::max(1, bar->scale_factor());
      // The bar's position is in logical pixels and the frozen rectangle in physical ones, so the
      // position is scaled first. At scale 2, a bar at (100, 50) on a screen at (0, 0) gives dx
      // 200 and dy 100. The 64-bit type keeps the product from overflowing.
      const auto dx = static_cast<std::int64_t>(position->x) * scale - mon.x;
      const auto dy = static_cast<std::int64_t>(position->y) * scale - mon.y;
      bar_save([dx, dy](json& saved) {
        saved["dx"] = dx;
        saved["dy"] = dy;
      });
    }
    bar->close();
  }
  if (auto freeze = open_window(kFreezeWindow)) freeze->close();
}

// The way out when the desktop can't be frozen: the pages are told by event to annotate inside the
// program's own window. The event goes to the window "td" if it exists, otherwise to every window.
// With no app or no window nothing is sent, and only the log tells.
void in_window(const shell::AppHandle& app, const std::string& mode, const std::string& tool,
               std::string_view reason) {
  const json payload = {{"tool", tool}, {"mode", normal_mode(mode)}, {"scope", "window"}};
  bool sent = false;
  if (app) {
    const auto labels = app->window_labels();
    if (std::find(labels.begin(), labels.end(), "td") != labels.end()) {
      app->emit_to("td", "td-annotate", payload);
      sent = true;
    } else {
      app->emit("td-annotate", payload);
      sent = !labels.empty();
    }
  }
  base::log("[annotate] desktop capture unavailable ({}): annotating inside Tessaren's window instead (sent={})",
            reason, sent);
}

// Chooses the source in a fixed order: the function in timing, the portal, then the X root window.
// The first two may block, so they go to post_blocking; the last one runs on the main thread and
// is the one held to capture_limit here.
boost::asio::awaitable<std::expected<std::string, std::string>> capture_screen(AnnotateTiming timing, base::Clock& clock) {
  if (timing.capture) {
    auto job = timing.capture;
    co_return co_await base::post_blocking("annotate-capture", std::move(job));
  }
  // Only the variable's presence counts, so an empty value also chooses the portal.
  if (std::getenv("WAYLAND_DISPLAY")) {
    auto job = [&clock] { return portal_screenshot_png(clock); };
    co_return co_await base::post_blocking("annotate-portal", std::move(job));
  }
  auto root = [] { return shell::screen_png(); };
  auto answered = co_await base::within(clock, timing.capture_limit, shell::on_main_async(std::move(root)));
  // There are two layers here: the outer optional is empty on a timeout, and the inner value is
  // the capture's own result or error.
  if (!answered) co_return std::unexpected(std::string("the screen capture did not finish in 5 s"));
  co_return std::move(*answered);
}

// Builds the freeze window on the page address. Main thread.
std::expected<void, std::string> build_freeze_window(const std::string& url) {
  shell::WindowOptions options;
  options.label = std::string(kFreezeWindow);
  options.url = url;
  options.title = "Velk Annotate";
  options.decorations = false;
  options.resizable = false;
  options.center = false;
  options.visible = true;
  auto window = shell::Shell::instance().create_window(options);
  if (!window) return std::unexpected(window.error());
  shell::apply_hints(**window, {.keep_above = true, .keep_below = false, .skip_taskbar = true});
  (*window)->set_fullscreen(true);
  (*window)->focus();
  if ((*window)->alive()) {
    // Escape closes the tool; every other key goes to the page.
    (*window)->on_key_press([](const shell::PressedKey& key) {
      if (key.key != "Escape") return false;
      base::log("[annotate] Esc: closing the overlay");
      // Uses the same path as close_annotate, so Escape saves the bar's offset too.
      shell::post_to_main(close_on_main);
      return true;
    });
  }
  return {};
}

// The task outlives start_freeze, so app, mode, tool and timing are copies; the clock is a
// reference and must live as long as the task. A failed capture, decode or window build falls back
// to in_window.
boost::asio::awaitable<void> freeze_task(shell::AppHandle app, std::string mode, std::string tool,
                                         AnnotateTiming timing, base::Clock& clock) {
  auto captured = co_await capture_screen(timing, clock);
  if (!captured) {
    starting.store(false);
    in_window(app, mode, tool, captured.error());
    co_return;
  }
  // The frame is kept before the window is built, since the page can ask for it as soon as it
  // loads.
  if (auto kept = freeze_frame(*captured); !kept) {
    starting.store(false);
    in_window(app, mode, tool, kept.error());
    co_return;
  }
  // Reset before the window exists: a true left from the previous run would silence the watchdog,
  // and a later reset could wipe out the new page's report.
  app::set_annotate_overlay_ready(false);
  const Monitor mon = frozen_monitor();
  Opening open = opening(mode, tool, bar_saved());
  // A raw # would begin the address's fragment and cut off the rest of the query, so #f85149 goes
  // out as f85149.
  std::string color = open.color;
  while (color.starts_with('#')) color.erase(0, 1);
  auto url = page_url("canvas", fmt::format("&mode={}&tool={}&color={}&ox=0&oy=0&freeze=1", mode, tool, color));
  if (!url) {
    starting.store(false);
    co_return;
  }
  auto build = [address = *url] { return build_freeze_window(address); };
  auto built = co_await shell::on_main_async(std::move(build));
  // Cleared only once the build has ended. If it worked, window_exists takes over as the guard in
  // start_freeze; if not, another start is allowed.
  starting.store(false);
  if (!built) {
    in_window(app, mode, tool, fmt::format("overlay window: {}", built.error()));
    co_return;
  }
  base::log("[annotate] desktop freeze-frame {}x{} (mode {}): drag draws, Enter copies, Esc cancels", mon.width,
            mon.height, mode);
  // The page gets this long, 8 s by default, to report that it is up. Without the check, a page
  // that failed to load would leave a full-screen window above everything until someone pressed
  // Escape.
  co_await clock.sleep_for(timing.watchdog);
  // The window is looked up only when no page has reported, because the user may have closed it in
  // the meantime.
  bool overlay_open = false;
  if (!app::annotate_overlay_ready()) {
    auto look = window_exists_async(std::string(kFreezeWindow));
    overlay_open = co_await std::move(look);
  }
  if (overlay_open) {
    base::log("[annotate] the overlay page never came up: closing it");
    close_annotate();
  }
}

void start_freeze(const shell::AppHandle& app, const std::string& mode_text, const std::string& tool_text,
                  base::Clock& clock, const AnnotateTiming& timing) {
  // Two guards: first an overlay that is already open, then a start still under way.
  if (window_exists(kFreezeWindow)) return;
  // exchange sets the flag and returns its old value in one step, so of two callers arriving
  // together only one goes on.
  if (starting.exchange(true)) return;
  const std::string mode = normal_mode(mode_text);
  const std::string tool = normal_tool(tool_text);
  // A preview card left open could end up in the new picture, so its closing is queued before the
  // capture task is spawned.
  shell::post_to_main([] {
    if (auto preview = open_window(kPreviewWindow)) preview->close();
  });
  base::spawn_task("annotate-freeze", freeze_task(app, mode, tool, timing, clock));
}

// The preview card near the frozen screen's bottom-right corner. Main thread.
void open_preview_on_main(std::string url, Monitor mon) {
  shell::expect_main_thread();
  // Monitor origins are logical and mon is physical, so each origin is multiplied by its scale
  // before comparing. freeze_frame puts the frame at (0, 0), which matches the monitor at the
  // origin; with no match the scale stays 1.
  double scale = 1.0;
  for (const shell::MonitorArea& each : shell::monitor_areas()) {
    if (static_cast<std::int64_t>(each.origin.x) * each.scale == mon.x &&
        static_cast<std::int64_t>(each.origin.y) * each.scale == mon.y) {
      scale = each.scale;
      break;
    }
  }
  // Drops the fraction and keeps the cast defined: NaN gives 0, and the value is clamped to the
  // 32-bit range first. At scale 1.25, 358 * 1.25 = 447.5 becomes 447.
  const auto cut = [](double value) -> std::int64_t {
    if (std::isnan(value)) return 0;
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), static_cast<double>(INT32_MIN),
                                                static_cast<double>(INT32_MAX)));
  };
  // The card is 340 x 250 logical pixels, so offsets of 358 and 314 leave 18 to its right and 64
  // below it. A 3840 x 2160 frame at scale 2 gives x = 3840 - 716 = 3124 and y = 2160 - 628 =
  // 1532, which the division by the window's factor 2 turns into (1562, 766).
  const std::int64_t x = static_cast<std::int64_t>(mon.x) + mon.width - cut(358 * scale);
  const std::int64_t y = static_cast<std::int64_t>(mon.y) + mon.height - cut(314 * scale);
  shell::WindowOptions options;
  options.label = std::string(kPreviewWindow);
  options.url = std::move(url);
  options.title = "Annotation copied";
  options.resizable = false;
  // Created hidden and shown last, once hints, background and position are set, so the card
  // doesn't flash up in the wrong place.
  options.visible = false;
  options.decorations = false;
  options.center = false;
  options.inner_size = {340, 250};
  auto window = shell::Shell::instance().create_window(options);
  if (!window) {
    base::log("[annotate] preview failed: {}", window.error());
    return;
  }
  // The card must not take the keyboard from the window the user goes back to, so it neither
  // accepts focus nor gets it when it appears.
  shell::apply_hints(**window, {.keep_above = true, .skip_taskbar = true, .accept_focus = false, .focus_on_map = false});
  (*window)->set_background({0, 0, 0, 0});
  // GTK places windows in its own (logical) pixels.
  const double factor = std::max(1, (*window)->scale_factor());
  (*window)->set_position({static_cast<double>(x) / factor, static_cast<double>(y) / factor});
  (*window)->show();
}

void open_preview() {
  // The rectangle is all zeros until the first freeze; then there is no corner to place a card in,
  // and none is opened.
  const Monitor mon = frozen_monitor();
  if (mon.width == 0) return;
  auto url = page_url("preview", "");
  if (!url) return;
  shell::post_to_main([url = *url, mon] { open_preview_on_main(url, mon); });
}

// The window is looked up when the request runs, not when it is posted, so one that has closed in
// between is skipped.
void post_window_request(std::string_view label, void (shell::Window::*request)()) {
  shell::post_to_main([label = std::string(label), request] {
    if (auto window = open_window(label)) ((*window).*request)();
  });
}

// Both decodes come first, so broken input leaves the clipboard, the folder and the kept
// annotation alone. After that a failed copy isn't a failed command: the answer still has "ok"
// true, with "copied" false and the reason in "clipboard_error".
std::expected<json, std::string> finish(std::string_view png_b64, base::Clock& clock) {
  auto png = base::base64_decode(png_b64);
  if (!png) return std::unexpected(png.error());
  auto picture = decode_picture(*png);
  if (!picture) return std::unexpected(picture.error());
  // Blocks through the clipboard read-backs; the overlay stays open until they are over.
  auto copied = clipboard_set_image(picture->rgba, picture->width, picture->height, clock);
  const fs::path folder = base::dirs_path_pub("annotations");
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Writes the bytes the page sent, not the PNG that clipboard_set_image encodes from the pixels.
  const fs::path file = folder / fmt::format("annotate-{}.png", control::now_ms(clock));
  (void)base::write_file_atomic(file, *png, 0644);
  const std::string path = base::utf8_lossy(file.native());
  std::optional<std::string> error;
  if (!copied) error = copied.error();
  {
    // Stored before the new card opens, so annotate_desktop_last answers with this annotation and
    // not the one before.
    std::lock_guard lock(last.mutex);
    last.value = Last{*png, path, error, picture->width, picture->height};
  }
  if (copied) {
    base::log("[annotate] desktop capture {}x{} on the clipboard (confirmed), saved {}", picture->width,
              picture->height, path);
  } else {
    base::log("[annotate] desktop capture {}x{} NOT on the clipboard ({}), saved {}", picture->width, picture->height,
              *error, path);
  }
  close_annotate();
  // Has to be posted ahead of open_preview: both cards use the same label, and one still open
  // shows the previous picture.
  post_window_request(kPreviewWindow, &shell::Window::close);
  open_preview();
  return json{{"ok", true},
              {"w", picture->width},
              {"h", picture->height},
              {"path", path},
              {"copied", copied.has_value()},
              {"clipboard_error", error ? json(*error) : json(nullptr)}};
}

std::expected<json, std::string> capture(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                                         std::chrono::milliseconds bar_hide_pause, base::Clock& clock) {
  // Tests the low 32 bits, the same ones the casts to crop_frozen keep: 4294967396 counts as 100
  // in both places, and -1 becomes 4294967295 and is refused. The upper bound caps the crop's
  // buffer at 16384 * 16384 * 4 bytes, which is 1 GiB.
  const auto size_ok = [](std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return u >= 1 && u <= 16384;
  };
  if (!size_ok(w) || !size_ok(h)) return std::unexpected(std::string("bad capture size"));
  // Hiding is only posted, so the pause that follows gives the main thread time to carry it out.
  post_window_request(kBarWindow, &shell::Window::hide);
  (void)clock.block_for(bar_hide_pause);
  auto cut = crop_frozen(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(w),
                         static_cast<std::int32_t>(h));
  if (!cut) {
    // A failed crop brings the bar back so that another area can be chosen; after a good one it
    // stays hidden.
    post_window_request(kBarWindow, &shell::Window::show);
    return std::unexpected(cut.error());
  }
  auto png = png_from_rgba(*cut, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  if (!png) return std::unexpected(png.error());
  return json(base::base64_encode(*png));
}

std::expected<json, AnnotateRefusal> last_json() {
  // Held while the PNG is encoded too, because kept refers into last and finish could replace it.
  std::lock_guard lock(last.mutex);
  if (!last.value) return std::unexpected(AnnotateRefusal{AnnotateRefusalCode::nothing_kept, std::nullopt});
  const Last& kept = *last.value;
  return json{{"ok", true},
              {"w", kept.width},
              {"h", kept.height},
              {"path", kept.path},
              {"copied", !kept.clipboard_error.has_value()},
              {"clipboard_error", kept.clipboard_error ? json(*kept.clipboard_error) : json(nullptr)},
              {"dataUrl", "data:image/png;base64," + base::base64_encode(kept.png)}};
}

std::expected<json, std::string> copy_again(base::Clock& clock) {
  // Held for the whole copy, read-backs included, since kept refers into last. finish, last_json
  // and reveal wait for it meanwhile.
  std::lock_guard lock(last.mutex);
  if (!last.value) return std::unexpected(std::string("nothing captured yet"));
  const Last& kept = *last.value;
  auto picture = decode_picture(kept.png);
  if (!picture) return std::unexpected(picture.error());
  auto copied = clipboard_set_image(picture->rgba, kept.width, kept.height, clock);
  if (!copied) return std::unexpected(copied.error());
  return json(nullptr);
}

void reveal(base::Clock& clock) {
  std::string path;
  {
    // Only the path is copied out, so the lock isn't held while the child process starts.
    std::lock_guard lock(last.mutex);
    if (!last.value) return;
    path = last.value->path;
  }
  base::ChildLaunch launch;
  // The folder is opened, not the picture: for /a/b.png the argument is /a.
  launch.argv = {"xdg-open", base::utf8_lossy(fs::path(path).parent_path().native())};
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  auto child = base::Child::spawn(launch);
  if (!child) return;
  // The opener may start the file manager in its group: it is left running, only reaped.
  reap_when_done("annotate reveal", std::move(*child), std::chrono::hours(24), clock);
}

// Arguments that are no object, a missing key and a value of another type all give nullopt, so
// callers handle one case.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only whole JSON numbers count: 12 gives 12, while 12.0 and "12" give 0. A missing width or
// height therefore reaches capture as 0 and is refused there.
std::int64_t int_arg(const json& args, const char* key) {
  if (!args.is_object()) return 0;
  const auto it = args.find(key);
  return it != args.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace


Monitor frozen_monitor() { return frozen_rect.get(); }

std::expected<void, std::string> freeze_frame(std::string_view image_bytes) {
  // Decoding comes first and outside the lock, so a file that is no picture leaves the previous
  // frame in place.
  auto picture = decode_picture(image_bytes);
  if (!picture) return std::unexpected(picture.error());
  // The size is read now because the picture is moved into the frame below.
  const std::uint32_t width = picture->width;
  const std::uint32_t height = picture->height;
  {
    std::lock_guard lock(frozen.mutex);
    frozen.value = Frozen{base::base64_encode(image_bytes), std::move(*picture)};
  }
  frozen_rect.set(Monitor{0, 0, width, height});
  return {};
}

std::expected<json, AnnotateRefusal> frozen_json() {
  std::lock_guard lock(frozen.mutex);
  if (!frozen.value) return std::unexpected(AnnotateRefusal{AnnotateRefusalCode::nothing_frozen, std::nullopt});
  const Frozen& frame = *frozen.value;
  // The size is in the decoded picture's pixels, the unit in which crop_frozen takes its
  // rectangle.
  return json{{"ok", true},
              {"w", frame.picture.width},
              {"h", frame.picture.height},
              {"dataUrl", "data:image/png;base64," + frame.png_base64}};
}

// Clips the rectangle to the frame and copies the overlap to its matching place in a w x h output,
// so the result keeps the requested size. With a frame 100 wide, x = -10 and w = 30: x0 = 0, x1 =
// 20, 80 bytes are copied per row, and they start at output column 10.
std::expected<std::vector<std::uint8_t>, std::string> crop_frozen(std::int32_t x, std::int32_t y, std::int32_t w,
                                                                  std::int32_t h) {
  std::lock_guard lock(frozen.mutex);
  if (!frozen.value) return std::unexpected(std::string("no frozen frame"));
  const Picture& frame = frozen.value->picture;
  const auto clamp = [](std::int64_t v, std::uint32_t limit) {
    return std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(limit));
  };
  // The sums are made in 64 bits, because x + w may not fit in 32.
  const std::int64_t x0 = clamp(x, frame.width), x1 = clamp(static_cast<std::int64_t>(x) + w, frame.width);
  const std::int64_t y0 = clamp(y, frame.height), y1 = clamp(static_cast<std::int64_t>(y) + h, frame.height);
  // A zero or negative w or h ends here as well, since x1 can't then be greater than x0. Below
  // this line both sizes are positive.
  if (x0 >= x1 || y0 >= y1) return std::unexpected(std::string("the area is outside the screen"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  const std::size_t span = static_cast<std::size_t>(x1 - x0) * 4;
  for (std::int64_t r = y0; r < y1; ++r) {
    // Rows are packed without padding, four bytes to a pixel. The overlap isn't empty, so x0 - x
    // and r - y can't be negative and the copy stays inside both buffers.
    const std::uint8_t* from = frame.rgba.data() + (static_cast<std::size_t>(r) * frame.width + x0) * 4;
    std::uint8_t* to = out.data() + (static_cast<std::size_t>(r - y) * w + (x0 - x)) * 4;
    std::copy_n(from, span, to);
  }
  return out;
}

// Accepts # with exactly six digits; #abc and forms with alpha are refused. The length is tested
// first, so text[0] is not read from empty text. A saved color goes into the page's address, so
// nothing but digits may get through.
bool is_hex_color(std::string_view text) {
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Takes no lock, because bar_save calls it with bar_file_mutex already held.
json bar_saved() {
  auto text = base::read_text_file(bar_file());
  if (!text) return json::object();
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception; that value is no object, so the result is the empty one.
  json saved = json::parse(*text, nullptr, false);
  return saved.is_object() ? saved : json::object();
}

// An argument wins over the saved value, and the default comes last. An argument that is given but
// unknown leads to the default, not to the saved value: tool "brush" with "box" saved opens the
// pen. The color comes from the saved object alone.
Opening opening(const std::optional<std::string>& mode, const std::optional<std::string>& tool, const json& saved) {
  const auto saved_text = [&saved](const char* key) -> std::optional<std::string> {
    const auto it = saved.find(key);
    if (it == saved.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Opening open;
  open.mode = normal_mode(mode ? *mode : saved_text("mode").value_or(""));
  open.tool = normal_tool(tool ? *tool : saved_text("tool").value_or(""));
  const auto color = saved_text("color");
  open.color = color && is_hex_color(*color) ? *color : std::string(kDefaultColor);
  return open;
}

void save_bar_choices(std::optional<std::string> tool, std::optional<std::string> color,
                      std::optional<std::string> mode) {
  // Checks strictly instead of using normal_mode and normal_tool, which would turn an unknown
  // value into a default and overwrite a good saved one.
  bar_save([&](json& saved) {
    if (tool && is_tool(*tool)) saved["tool"] = *tool;
    if (color && is_hex_color(*color)) saved["color"] = *color;
    if (mode && (*mode == "multi" || *mode == "auto")) saved["mode"] = *mode;
  });
}

// The extra text is appended as it stands, so it must start with & and be encoded already:
// "&tool=pen" for "canvas" gives "?role=canvas&tool=pen".
std::expected<std::string, std::string> page_url(std::string_view role, std::string_view extra) {
  std::string url = shell::app_url(fmt::format("/annotate-desktop?role={}{}", role, extra));
  GError* error = nullptr;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &error)) {
    // GLib hands the error over to the caller, so its message is copied before it is freed.
    std::string text = error && error->message ? error->message : "not an address";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return url;
}

void start_annotate(const shell::AppHandle& app, std::optional<std::string> mode, std::optional<std::string> tool,
                    base::Clock& clock, const AnnotateTiming& timing) {
  // Done before anything else, so that clipboard_set_image finds the application when the page
  // finishes.
  remember_app(app);
  const Opening open = opening(mode, tool, bar_saved());
  start_freeze(app, open.mode, open.tool, clock, timing);
}

void close_annotate() { shell::post_to_main(close_on_main); }

// Chooses the handler by name; commands with nothing to return answer null. annotate_desktop_start
// answers before the screen is captured, so a capture that fails later is reported through
// in_window and not here.
std::expected<json, std::string> answer_annotate_command(std::string_view name, const json& args,
                                                         const shell::AppHandle& app, base::Clock& clock) {
  // The program's own waits and screen capture.
  const AnnotateTiming timing;
  if (name == "annotate_desktop_start") {
    start_annotate(app, text_arg(args, "mode"), text_arg(args, "tool"), clock, timing);
    return json(nullptr);
  }
  if (name == "annotate_desktop_close") {
    close_annotate();
    return json(nullptr);
  }
  // Nothing to show is an answer, not the command's error.
  auto shown = [](std::expected<json, AnnotateRefusal> outcome) {
    return outcome ? std::move(*outcome) : outcome.error().answer();
  };
  if (name == "annotate_desktop_frozen") return shown(frozen_json());
  if (name == "annotate_desktop_finish") return finish(text_arg(args, "png").value_or(""), clock);
  if (name == "annotate_desktop_capture") {
    return capture(int_arg(args, "x"), int_arg(args, "y"), int_arg(args, "w"), int_arg(args, "h"), timing.bar_hide_pause, clock);
  }
  if (name == "annotate_desktop_last") return shown(last_json());
  if (name == "annotate_desktop_copy_again") return copy_again(clock);
  if (name == "annotate_desktop_reveal") {
    reveal(clock);
    return json(nullptr);
  }
  // Unlike finish, this leaves the kept annotation alone and returns a failed copy as the
  // command's error.
  if (name == "clipboard_set_png") {
    auto png = base::base64_decode(text_arg(args, "png").value_or(""));
    if (!png) return std::unexpected(png.error());
    auto picture = decode_picture(*png);
    if (!picture) return std::unexpected(picture.error());
    auto copied = clipboard_set_image(picture->rgba, picture->width, picture->height, clock);
    base::log("[clipboard] image {}x{} -> {}", picture->width, picture->height, copied ? "ok" : copied.error());
    if (!copied) return std::unexpected(copied.error());
    return json(nullptr);
  }
  if (name == "clipboard_set_text") {
    auto set = clipboard_set_text(text_arg(args, "text").value_or(""));
    if (!set) return std::unexpected(set.error());
    return json(nullptr);
  }
  return std::unexpected(fmt::format("Command {} not found", name));
}

}  // namespace td::desktop::parts
