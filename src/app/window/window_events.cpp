/*
 * Turns what the main window reports into application actions. install_main_window_events hooks
 * four window callbacks, and each ends in on_main_window_event; frame reports first pass a
 * comparison with the last geometry, which splits them into resize and move. A close request saves
 * the window state, then picks one action through decide_close, and the close itself is vetoed
 * whatever the action. The state kept between events is that geometry, held inside the frame
 * callback, and the count of tray notices, held in a file.
 */
#include "app/window/window_events.h"

#include <array>
#include <charconv>
#include <optional>

#include "app/window/hidden_quiet.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/bridge/bridge.h"
#include "cloud/cloud.h"
#include "core/desktop/desktop.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "core/telemetry/telemetry.h"
#include "webview/window/resize_edges.h"
#include "core/windows/windows.h"

#include <boost/asio/post.hpp>

namespace td::app {

namespace {

// Windows that are hidden together with the main one. They are found by label, so a label that
// matches no window is skipped without a message.
constexpr std::array<const char*, 5> kUtilityWindows = {"settings-window", "ports-window", "api-explorer",
                                                        "tbw-console", "profile-window"};

// Looked up afresh on each call instead of being kept, since the window can be gone or rebuilt.
// Callers must test for null.
std::shared_ptr<shell::Window> main_window() {
  auto& shell = shell::Shell::instance();
  const auto label = base::main_window_label(shell.window_labels());
  if (!label) return nullptr;
  auto window = shell.window(*label);
  return window && window->alive() ? window : nullptr;
}

void hide_utility_windows() {
  for (const char* label : kUtilityWindows) {
    auto window = shell::Shell::instance().window(label);
    if (!window || !window->alive() || !window->is_visible()) continue;
    window->hide();
    base::log("[window] hid utility window '{}' along with the app", label);
  }
}

void close_requested(const shell::AppHandle& app, telemetry::Sender& telemetry, const MainWindowParts& parts) {
  // Each choice masks the ones after it, so at most one of the three is true. The tray is not
  // queried when the button is set to quit, and the minimize flag is read only when there is no
  // tray.
  const bool quits = base::setup_flag_or("close_button_quits", false);
  const bool tray = !quits && parts.tray_host_present();
  const bool minimizes = !quits && !tray && base::setup_flag_or("close_button_minimizes", false);
  switch (decide_close(quits, tray, minimizes)) {
    case CloseAction::quit:
      base::log("[window] Close requested -> QUIT (close button set to quit in Settings)");
      parts.quit_app(app);
      break;
    case CloseAction::hide_to_tray:
      base::log("[window] Close requested → HIDING to tray (not quitting; use tray → Quit to exit)");
      telemetry::window_closed(telemetry);
      if (auto window = main_window()) window->hide();
      hidden_quiet_apply_soon(app);
      // The notice is counted before it is shown, so it uses up one of the five even if the
      // explanation fails later.
      if (auto count = next_close_to_tray_notice()) {
        // Posted so that the close handler returns without waiting. The job holds its own copies
        // of the handle, the count and the function, because it may run after this call's
        // arguments are gone.
        boost::asio::post(base::runtime(),
                          [app, n = *count, explain = parts.explain_close_to_tray] { explain(app, n); });
      }
      // Only the tray path hides these; minimizing leaves them as they are.
      hide_utility_windows();
      break;
    case CloseAction::minimize:
      base::log("[window] Close requested -> MINIMIZE (no tray here; close button set to minimize in Settings)");
      if (auto window = main_window()) window->minimize();
      break;
    case CloseAction::quit_no_tray:
      base::log("[window] Close requested -> QUIT (this desktop shows no tray icons, so there is nothing to hide to)");
      parts.quit_app(app);
      break;
  }
}

// Last known geometry of the window, to tell a resize from a move.
struct Geometry {
  // The negative width marks that no frame has been seen yet.
  int x = INT32_MIN, y = INT32_MIN, width = -1, height = -1;
};

void on_frame_change(const shell::AppHandle& app, telemetry::Sender& telemetry, const MainWindowParts& parts,
                     Geometry& geometry, const shell::WindowFrame& frame) {
  const bool resized = frame.width != geometry.width || frame.height != geometry.height;
  const bool moved = frame.x != geometry.x || frame.y != geometry.y;
  const bool first = geometry.width < 0;
  // Stored before the events go out, so a frame report arriving while they are handled is compared
  // with this frame and not the older one.
  geometry = Geometry{frame.x, frame.y, frame.width, frame.height};
  // The first report only sets the baseline. After that, going from 800x600 at 0,0 to 800x600 at
  // 10,0 gives one move; if size and position both change, the resize is handled first.
  if (first) return;
  if (resized) on_main_window_event(app, {MainWindowEvent::Kind::resized}, telemetry, parts);
  if (moved) on_main_window_event(app, {MainWindowEvent::Kind::moved}, telemetry, parts);
}

}  // namespace

// The order of the tests is the priority: all three true gives quit, all three false gives
// quit_no_tray. It holds for unmasked flags as well, so it can be called on its own.
CloseAction decide_close(bool close_button_quits, bool tray_host_present, bool close_button_minimizes) {
  if (close_button_quits) return CloseAction::quit;
  if (tray_host_present) return CloseAction::hide_to_tray;
  if (close_button_minimizes) return CloseAction::minimize;
  return CloseAction::quit_no_tray;
}

std::optional<std::uint32_t> next_close_to_tray_notice() {
  const auto path = base::dirs_path_pub("close-to-tray-explained");
  // Stays 0 when the file cannot be read, which makes the next notice the first.
  std::uint32_t shown = 0;
  if (auto text = base::read_text_file(path)) {
    std::string_view digits = base::trim(*text);
    // from_chars accepts no leading plus sign, so one is removed by hand.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), shown);
    // The whole trimmed text must be a number that fits. "3" followed by a line end counts as 3
    // and yields 4, while "3x", an empty file or an overflowing number counts as one notice shown
    // and yields 2.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) shown = 1;
  }
  // At five nothing is written, so the file stays at its last value.
  if (shown >= 5) return std::nullopt;
  (void)base::write_file_atomic(path, std::to_string(shown + 1), 0644);
  // Returned even when the write failed: the notice still appears, and the same count comes up
  // again next time.
  return shown + 1;
}

bool on_main_window_event(const shell::AppHandle& app, const MainWindowEvent& event, telemetry::Sender& telemetry,
                          const MainWindowParts& parts) {
  switch (event.kind) {
    case MainWindowEvent::Kind::resized:
      desktop::note_window_change(app);
      hidden_quiet_apply_soon(app);
      // Zoomed panels are set fullscreen anew after each resize; a plain move leaves them alone.
      for (const auto& label : windows::panel_zoomed_labels()) windows::panel_webview_set_fullscreen(app, label, true);
      return false;
    case MainWindowEvent::Kind::moved:
      desktop::note_window_change(app);
      return false;
    case MainWindowEvent::Kind::close_requested:
      // Saved before the action runs, while the window has not yet been hidden, minimized or taken
      // down by a quit.
      desktop::save_window_state(app);
      close_requested(app, telemetry, parts);
      // True vetoes the close even when the action is to quit: leaving goes through quit_app, not
      // through the window closing.
      return true;
    case MainWindowEvent::Kind::destroyed:
      // Saved here too, since a window can be destroyed without a close request before it.
      desktop::save_window_state(app);
      base::log(
          "[window] main window destroyed (normal during shutdown); not forcing the process to exit, the window layer "
          "owns the teardown");
      bridge::release_blocking();
      return false;
    case MainWindowEvent::Kind::focused:
      base::log("[focus] td Focused({})", event.focused);
      hidden_quiet_apply_soon(app);
      return false;
    case MainWindowEvent::Kind::other:
      return false;
  }
  return false;
}

void install_main_window_events(shell::Window& window, shell::AppHandle app, const base::Clock& clock,
                                telemetry::Sender& telemetry, MainWindowParts parts) {
  shell::expect_main_thread();
  // One constant copy serves the four callbacks and lives as long as any of them.
  auto shared = std::make_shared<const MainWindowParts>(std::move(parts));
  // The geometry belongs to this callback, which is why the lambda is mutable. telemetry is
  // captured by reference and must stay valid while the window can still report.
  window.on_frame_change([app, shared, &telemetry, geometry = Geometry{}](const shell::WindowFrame& frame) mutable {
    on_frame_change(app, telemetry, *shared, geometry, frame);
  });
  window.on_close_request([app, shared, &telemetry] {
    return on_main_window_event(app, {MainWindowEvent::Kind::close_requested}, telemetry, *shared);
  });
  window.on_destroy(
      [app, shared, &telemetry] { on_main_window_event(app, {MainWindowEvent::Kind::destroyed}, telemetry, *shared); });
  window.on_focus_change([app, shared, &clock, &telemetry](bool focused) {
    // Only gaining focus is noted, and before the event is handled; losing it goes straight to the
    // handler.
    if (focused) webview::note_main_focus_in(clock);
    on_main_window_event(app, {MainWindowEvent::Kind::focused, focused}, telemetry, *shared);
  });
}

}  // namespace td::app
