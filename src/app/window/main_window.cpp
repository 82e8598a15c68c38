/*
 * Builds the main window and decides what becomes of the addresses its web view wants to open.
 * create_td_main_window picks the page, continue_build closes leftover windows one by one with a
 * pause after each, and build_main_window then creates the window, attaches its handlers and
 * restores its place and zoom. New windows, navigations and top-frame loads each pass through a
 * handler that allows them, stops them or hands the address on. The handlers keep references to
 * the clock, so it must outlive the window.
 */
#include "app/window/main_window.h"

#include <glib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/window/app_links.h"
#include "app/window/popups.h"
#include "app/window/resources.h"
#include "app/window/scripts.h"
#include "app/window/shortcuts.h"
#include "app/window/ui_bus_watchdog.h"
#include "app/window/url_policy.h"
#include "app/window/window_events.h"
#include "app/window/zoom.h"
#include "base/dirs.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/desktop/desktop.h"
#include "setup/setup.h"
#include "shell/gobject_ptr.h"
#include "shell/images.h"
#include "shell/main_loop.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "shell/screen.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "webview/window/panel_layer.h"

namespace td::app {

namespace {

// Used as long as set_webview2_browser_args has stored nothing.
constexpr std::string_view kDefaultBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,LocalNetworkAccessChecks,"
    "PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults";

using BrowserArgs = base::Guarded<std::optional<std::string>>;
BrowserArgs& browser_args() {
  // The web engine takes its arguments once per process, so the first set given is kept.
  static BrowserArgs args;
  return args;
}

// Cuts the fraction instead of rounding, and shows a negative value as 0: 1824.9 gives "1824".
std::string whole(double value) { return std::to_string(value < 0 ? 0 : static_cast<std::int64_t>(value)); }

// The shortest plain decimal form ("125", "112.5").
std::string plain_decimal(double value) {
  std::string text = fmt::format("{}", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// ---- the web view's policies ----

using Clock = std::chrono::steady_clock;

// When the last external address was passed on. The new-window handler shares one of these across
// its calls, for the debounce.
struct LastExternalOpen {
  std::mutex mutex;
  Clock::time_point at;
};

// Returns window options just for a granted popup. The other routes return an empty decision, and
// the address, unless it is denied or dropped, goes to the shell page instead.
shell::NewWindowDecision on_new_window(const shell::AppHandle& app, LastExternalOpen& last,
                                       const shell::NewWindowRequest& request, base::Clock& clock) {
  const std::string& url = request.url;
  base::log("[on-new-window] ALL: {}", base::utf8_prefix(url, 200));
  const std::string shown(base::utf8_prefix(url, 120));
  const auto ports = base::get_runtime_ports();
  const NewWindowRoute route = route_new_window(url, ports);
  switch (route.kind) {
    case NewWindowRoute::Kind::popup: {
      // Checked before the options are built, so a popup over the cap leaves nothing behind.
      if (granted_popups() >= kMaxGrantedPopups) {
        base::log("[on-new-window] POPUP DENIED, cap 6 reached: {}", shown);
        return {};
      }
      auto options = build_granted_popup(app, request, clock);
      base::log("[on-new-window] POPUP GRANTED {} for {}", options->label, shown);
      // The shell builds the window once this handler returns; the rest follows on the loop.
      shell::post_to_main([label = options->label] { shell::when_idle([label] { finish_granted_popup(label); }); });
      return {options};
    }
    case NewWindowRoute::Kind::deny_silently:
      return {};
    // Leaves the switch; the trigger then decides the log line and whether the debounce applies.
    case NewWindowRoute::Kind::url_event:
      break;
  }
  if (route.trigger == "localhost_other") {
    base::log("[on-new-window] INTERNAL (no port) → picker: {}", shown);
  } else if (route.trigger == "localhost_known") {
    base::log("[on-new-window] INTERNAL known port {} → picker: {}", *route.port, shown);
  } else if (route.trigger == "localhost_proxy") {
    base::log("[on-new-window] PROXY unknown port {} → picker: {}", *route.port, base::utf8_prefix(route.url, 120));
  } else {
    // External addresses share one 500 ms debounce, whatever their text. A drop does not move the
    // stored time: of opens at 0, 300 and 600 ms, the second is dropped and the third passes,
    // being 600 ms after the first.
    std::lock_guard lock(last.mutex);
    const auto now = clock.now();
    if (now - last.at < std::chrono::milliseconds(500)) {
      base::log("[on-new-window] DEBOUNCE DROP: {}", shown);
      return {};
    }
    last.at = now;
    // A request that carries a size or a position is reported as "window_open", others as
    // "new_window". This replaces the route's own trigger, which is why the branch dispatches for
    // itself and returns.
    const std::string trigger = request.size || request.position ? "window_open" : "new_window";
    base::log("[on-new-window] EXTERNAL {} (shift=false): {}", trigger, shown);
    dispatch_url_event(app, url, trigger, false, clock);
    return {};
  }
  dispatch_url_event(app, route.url, route.trigger, false, clock);
  return {};
}

// True lets the load go on. A mail or phone link is refused here after it has been handed to the
// desktop.
bool on_navigation(const shell::AppHandle& app, std::string_view url) {
  base::log("[on-navigation] ALL: {}", base::utf8_prefix(url, 200));
  switch (main_navigation(url)) {
    case NavigationVerdict::allow:
      return true;
    case NavigationVerdict::app_link:
      // The scheme is read without a check, so main_navigation must give app_link just for
      // addresses in which linux_app_scheme finds one.
      linux_open_app_link(app, url, *linux_app_scheme(url));
      return false;
    case NavigationVerdict::refuse:
      return false;
  }
  return false;
}

// Called for both stages of a download: the request is let through with a log line, and the end
// raises a toast for success or failure.
bool on_download(const shell::AppHandle& app, const shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::requested) {
    base::log("[download] {} -> {}", base::utf8_prefix(event.url, 120), event.destination);
    return true;
  }
  base::log("[download] finished success={} {}", event.success, event.destination);
  if (event.success) {
    app->emit("td-toast", {{"message", "Downloaded to " + event.destination}, {"type", "success"}});
  } else {
    app->emit("td-toast", {{"message", "The download failed"}, {"type", "error"}});
  }
  return true;
}

// A top-frame load that leaves the application's pages is stopped (true) and handed to the page.
bool guard_main_frame_linux(const shell::AppHandle& app, std::string_view uri, base::Clock& clock) {
  if (!main_frame_load_is_outside(uri)) return false;
  const std::string text(uri);
  base::log("[webview] top_level_nav intercepted ({}ch): {}", base::utf8_length(text), base::utf8_prefix(text, 200));
  dispatch_url_event(app, text, "top_level_nav", false, clock);
  return true;
}

// The fallback when the window cannot be created: a window that already has the main label, else
// one labelled "main", else null.
std::shared_ptr<shell::Window> existing_main_or_default() {
  auto& shell = shell::Shell::instance();
  if (auto window = shell.window(kMainWindowLabel)) return window;
  return shell.window("main");
}

// What the delayed size check needs; the shared pointer keeps the window object valid until the
// check has run.
struct SizeCheck {
  std::shared_ptr<shell::Window> window;
  desktop::PlacementDecision decision;
};

// Tells the window-state store how far the restored size fell short of the requested one.
void check_restored_size(const SizeCheck& check) {
  const auto& window = check.window;
  // In these states the size says nothing about how well the restored size was met.
  if (!window->alive() || window->is_maximized() || window->is_fullscreen()) return;
  const auto inner = window->inner_size();
  if (!inner) return;
  // The inner size is multiplied by the scale to compare it with the decision's pixels. At scale
  // 2, a requested width of 2000 and an inner width of 990 give 2000 - 1980 = 20, so a positive
  // result means the window came out too small.
  const int scale = window->scale_factor();
  desktop::note_restore_delta(check.decision.width - static_cast<int>(inner->width * scale),
                              check.decision.height - static_cast<int>(inner->height * scale));
}

// Puts the window where it was last time. On a first run, or when no decision can be had, the
// reason is logged and the window keeps the centered default size it was created with.
void place(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window, const LogicalSize& size,
           const base::Clock& clock) {
  desktop::PlacementDecision decision;
  if (setup::is_first_run(clock)) {
    decision.reason = "first run: ignoring any saved geometry, centering";
  } else if (auto asked = desktop::decide_placement(app)) {
    decision = *asked;
  } else {
    decision.reason = fmt::format("window state: {}", asked.error());
  }
  if (!decision.restore) {
    base::log("[window-state] {} (centered default {}x{})", decision.reason, whole(size.width), whole(size.height));
    return;
  }
  // Wayland does not let a client choose its window's position, so this is done on X11 alone.
  if (shell::window_backend() == shell::WindowBackend::x11) {
    window->set_position({static_cast<double>(decision.x), static_cast<double>(decision.y)});
  }
  // The saved size is divided by the scale because the window takes logical pixels: 1600 at scale
  // 2 becomes 800. The lower bound of 1 avoids a division by zero.
  const int scale = window->scale_factor();
  window->set_inner_size({static_cast<double>(decision.width / std::max(scale, 1)),
                          static_cast<double>(decision.height / std::max(scale, 1))});
  if (decision.maximized) {
    window->maximize();
  } else {
    // The window manager settles the size a moment after the request; look then.
    shell::after(std::chrono::milliseconds(800), [check = SizeCheck{window, decision}] { check_restored_size(check); });
  }
  base::log("[window-state] {} -> {},{} {}x{}{}", decision.reason, decision.x, decision.y, decision.width,
            decision.height, decision.maximized ? " (maximized)" : "");
}

void restore_zoom(const std::shared_ptr<shell::Window>& window) {
  const double factor = get_saved_zoom();
  // A factor within 0.01 of 1 counts as unzoomed, so the web view is left alone.
  if (std::fabs(factor - 1.0) > 0.01) {
    window->set_zoom(factor);
    base::log("[zoom] Restored to {}%", plain_decimal(factor * 100));
  }
  // The page is told the factor even when it is 1, so that it starts from the same value as the
  // web view.
  window->eval(shell::script_call(zoom_init_script(), {{"zoom", factor}}), [](shell::EvalResult) {});
}

void set_icon(shell::Window& window) {
  const std::string_view png = app_icon_png();
  base::log("[icon] ICON CODE REACHED - about to load icon.png ({} bytes)", png.size());
  // The image is test-decoded first, so that the log tells a bad image from a window that refused
  // it. Either failure leaves the window usable.
  const bool decoded = shell::png_decodes(png);
  base::log("[icon] from_bytes result: {}", decoded ? "OK" : "FAIL");
  if (!decoded) return;
  if (auto set = window.set_icon_png(png)) {
    base::log("[icon] set_icon SUCCESS");
  } else {
    base::log("[icon] set_icon FAILED: {}", set.error());
  }
}

}  // namespace

void set_webview2_browser_args(std::string args) {
  auto& cell = browser_args();
  std::lock_guard lock(cell.mutex);
  // The first set given wins; later calls change nothing.
  if (!cell.value) cell.value = std::move(args);
}

std::string webview2_browser_args() {
  auto& cell = browser_args();
  std::lock_guard lock(cell.mutex);
  // The default is returned without being stored, so reading the arguments early does not stop a
  // later call from setting them.
  return cell.value.value_or(std::string(kDefaultBrowserArgs));
}

// Chooses between a development address from TD_DEV_SHELL and the bundled page. An unset, blank,
// badly encoded or unparsable value falls back to the bundled page.
std::string shell_page_url() {
  const char* raw = std::getenv("TD_DEV_SHELL");
  const std::string value = raw ? raw : "";
  const std::string trimmed(base::trim(value));
  if (trimmed.empty() || !base::is_valid_utf8(value)) return shell::app_url("/index.html");
  GError* error = nullptr;
  // Parsed just to check the form: the trimmed text itself is what gets returned.
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(trimmed.c_str(), G_URI_FLAGS_ENCODED, &error),
                                                          g_uri_unref);
  // Takes ownership of the error, if there is one, so that it is freed on every return below.
  const shell::GErrorPtr parse_error(error);
  if (!uri) {
    base::log("[app] TD_DEV_SHELL={} is not a URL ({}), using the bundled shell", value,
              parse_error ? parse_error->message : "invalid");
    return shell::app_url("/index.html");
  }
  base::log("[app] TD_DEV_SHELL set: loading the shell from {} (hot frontend iteration)", value);
  return trimmed;
}

// Without a known work area, the defaults of LogicalSize stand.
LogicalSize default_main_window_size(std::optional<LogicalSize> work_area) {
  LogicalSize size;
  if (!work_area) return size;
  // The order of the steps matters: 95% of the area, raised to the floor, cut to the area, then
  // raised to the minimum. A width of 1920 gives 1824. A width of 1366 gives 1297.7, raised to
  // 1400 and cut to 1366. A width of 700 ends at 800, since the minimum comes last and may exceed
  // the area.
  auto axis = [](double area, double floor, double minimum) {
    double v = area * 0.95;
    v = std::max(v, floor);
    v = std::min(v, area);
    return std::max(v, minimum);
  };
  size.width = axis(work_area->width, 1400, 800);
  size.height = axis(work_area->height, 900, 600);
  return size;
}

namespace {

// Steps from the default size on; the stale windows are gone or asked to close by now.
std::shared_ptr<shell::Window> build_main_window(const shell::AppHandle& app, const std::string& url,
                                                 base::Clock& clock, telemetry::Sender& telemetry) {
  auto& shell = shell::Shell::instance();
  std::optional<LogicalSize> work_area;
  if (const auto monitor = shell.primary_monitor()) {
    // The work area as the monitor reports it, in logical pixels.
    work_area = LogicalSize{monitor->work_area.width, monitor->work_area.height};
  }
  const LogicalSize size = default_main_window_size(work_area);
  base::log("[app] window size: {}x{} (95% of the primary monitor's work area, floor 1400x900)", whole(size.width),
            whole(size.height));

  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.url = url;
  options.title = std::string(kMainWindowTitle);
  options.inner_size = {size.width, size.height};
  // Keeps the user from shrinking the window below this size, which is smaller than the least
  // default size.
  options.min_inner_size = shell::Size{480, 360};
  options.resizable = true;
  options.visible = true;
  options.decorations = false;
  options.center = true;
  options.init_script = std::string(boot_retry_script());
  // Held by a shared pointer so that copies of the handler use the same debounce time.
  auto last = std::make_shared<LastExternalOpen>();
  const auto now = clock.now();
  // Once the clock is past ten seconds, the stored time is set ten seconds back, well beyond the
  // 500 ms debounce, so the first external open is not dropped. An earlier clock gets the epoch,
  // which avoids a time before it.
  last->at = now.time_since_epoch() > std::chrono::seconds(10) ? now - std::chrono::seconds(10) : Clock::time_point{};
  options.on_new_window = [app, last, &clock](const shell::NewWindowRequest& request) {
    return on_new_window(app, *last, request, clock);
  };
  options.on_download = [app](const shell::DownloadEvent& event) { return on_download(app, event); };
  options.on_navigation = [app](std::string_view target) { return on_navigation(app, target); };

  std::shared_ptr<shell::Window> window;
  if (auto built = shell.create_window(options)) {
    window = *built;
    base::log("[app] 'td' window created with URL interception handlers");
  } else {
    base::log("[app] Failed to create 'td' window: {}: falling back", built.error());
    // A failed creation is not the end: an existing window is set up in the same way below, and
    // null is returned just when there is none.
    window = existing_main_or_default();
    if (!window) return nullptr;
  }

  // Handlers are attached to a living window only; the same test guards the window events at the
  // end.
  if (window->alive()) install_window_shortcuts(*window, app);
  webview::wrap_main(*window);

  // The web view is reached on a later idle turn of the loop, so the closure holds the window, and
  // the view is tested again when its turn comes.
  shell::post_to_main([app, window, &clock] {
    shell::when_idle([app, window, &clock] {
      shell::Window& view = *window;
      if (!view.has_web_view()) return;
      view.allow_scripted_windows();
      base::log("[webview] linux: scripted window.open allowed on the main webview (popups go through on_new_window)");
      // True from the guard stops the load, after the address has gone to the shell page.
      view.on_load_start([app, &clock](std::string_view uri) { return guard_main_frame_linux(app, uri, clock); });
    });
  });

  // Placement comes before the saver starts, so the saver begins with the restored geometry
  // already requested.
  place(app, window, size, clock);
  set_icon(*window);
  window->focus();
  restore_zoom(window);
  desktop::start_window_state_saver(app, window);
  spawn_ui_bus_watchdog(app, clock);
  if (window->alive()) install_main_window_events(*window, app, clock, telemetry);
  return window;
}

// The state of a build that may pause between steps. One owner at a time passes it along, so the
// callback and the address survive the waits.
struct PendingBuild {
  shell::AppHandle app;
  base::Clock* clock;  // the program's, which outlives every build
  telemetry::Sender* telemetry;  // the program's, which outlives every build
  std::string url;
  MainWindowCreated created;
  // Index of the next entry in kStaleWindows to look at; it carries the progress across pauses.
  std::size_t next_stale = 0;
};

// The windows an earlier build may have left, in the order they are closed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kStaleWindows{{
    {"main", "[app] Closed default 'main' window"},
    {"td", "[app] Closed existing stale 'td' window before recreate"},
}};

// Closes at most one stale window per call, then schedules itself. With no stale window left it
// builds at once, in the same call.
void continue_build(std::unique_ptr<PendingBuild> build) {
  while (build->next_stale < kStaleWindows.size()) {
    // The index moves on before the close, so the resumed build goes to the next label and does
    // not wait again for a window that is slow to go.
    const auto [label, message] = kStaleWindows[build->next_stale++];
    auto window = shell::Shell::instance().window(label);
    if (!window) continue;
    window->close();
    base::log("{}", message);
    // The close reaches the window through the main loop; the build goes on once the loop has
    // had the time it needs to take the window down.
    shell::after(std::chrono::milliseconds(200), [build = std::shared_ptr<PendingBuild>(std::move(build))]() mutable {
      // A shared pointer cannot give up its object, so the contents are moved into a new owner.
      // This leaves the old one empty, and the callback must therefore run no more than once.
      continue_build(std::make_unique<PendingBuild>(std::move(*build)));
    });
    // If both stale windows exist, the build starts after two pauses, about 400 ms in all.
    return;
  }
  auto window = build_main_window(build->app, build->url, *build->clock, *build->telemetry);
  // The callback is optional and receives null when no window could be created or found.
  if (build->created) build->created(window);
}

}  // namespace

// Must be called on the main thread. It may return before the window exists, when a stale one has
// to close first, so callers learn of the result through the callback.
void create_td_main_window(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry,
                           MainWindowCreated created) {
  shell::expect_main_thread();
  auto& shell = shell::Shell::instance();
  std::string url = shell_page_url();
  // A development shell on this machine is our own page: it gets the page bridge. Anything
  // else a window may show does not.
  if (const auto parsed = parse_url(url); parsed && parsed->scheme == "http" && is_loopback_host(parsed->host)) {
    // Done before the build, so the origin is already known when the window loads its page.
    if (auto origin = shell::origin_of(url)) shell.add_trusted_origin(*origin);
  }
  continue_build(
      std::make_unique<PendingBuild>(PendingBuild{app, &clock, &telemetry, std::move(url), std::move(created)}));
}

}  // namespace td::app
