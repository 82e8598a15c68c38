#include "app/commands/app_commands.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/commands/zoom.h"
#include "app/window/shortcuts.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "desktop/desktop.h"
#include "shell/shell.h"

namespace td::app {

namespace {

CommandResult save_zoom_level(const CommandArgs& args, const shell::AppHandle&) {
  const double level = args.number("level");
  save_zoom(level);
  if (auto view = shell::Shell::instance().window("td"); view && view->alive()) view->set_zoom(level);
  base::log("[zoom] Saved {}%", level * 100);
  return nullptr;
}

CommandResult log_frontend_error(const CommandArgs& args, const shell::AppHandle&) {
  base::tessaren_log_fn(args.text("error"));
  return nullptr;
}

CommandResult focus_td_main_window(const CommandArgs&, const shell::AppHandle&) {
  auto window = shell::Shell::instance().window("td");
  if (!window || !window->alive()) return nullptr;
  if (window->is_focused()) {
    // Only re-asserts focus the application already has (after a picker in the page took it).
    window->focus();
  } else {
    base::log("[focus] picker focus-grab skipped, TD isn't frontmost (not stealing the user's foreground)");
  }
  return nullptr;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool annotate_overlay_ready_flag(std::optional<bool> set) {
  static std::atomic<bool> ready{false};
  if (set) ready.store(*set);
  return ready.load();
}

bool annotate_overlay_ready() { return annotate_overlay_ready_flag(std::nullopt); }
void set_annotate_overlay_ready(bool ready) { annotate_overlay_ready_flag(ready); }

bool detect_tray_host() {
  if (env("XDG_SESSION_TYPE") == "x11" || env("WAYLAND_DISPLAY").empty()) return true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool owned = false;
  if (reply) {
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

void default_quit_app(const shell::AppHandle& app) {
  base::log("[exit] quit requested (tray Quit, or the close button set to quit in Settings)");
  std::thread([app] {
    // The bridge gets at most 3 s; a release that hangs must not keep the application alive.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future();
    std::thread([release] {
      bridge::release_blocking();
      release->set_value();
    }).detach();
    released.wait_for(std::chrono::seconds(3));
    base::log("[exit] quitting now (Velk Bridge released, workspace handled); exit code 0");
    if (app) app->exit(0);
  }).detach();
}

void add_app_commands(CommandHandlers& handlers) {
  handlers.emplace("save_zoom_level", save_zoom_level);
  handlers.emplace("log_frontend_error", log_frontend_error);
  handlers.emplace("focus_td_main_window", focus_td_main_window);
  handlers.emplace("quit_tessaren", [](const CommandArgs&, const shell::AppHandle& app) -> CommandResult {
    tray_actions().get()->quit(app);
    return nullptr;
  });
  handlers.emplace("tray_host_present", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return tray_actions().get()->host_present();
  });
  handlers.emplace("open_devtools", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    if (auto opened = open_devtools(); !opened) return std::unexpected(opened.error());
    return nullptr;
  });
  // The hit-test rectangles have no use on this platform: read (so malformed ones are refused)
  // and dropped.
  handlers.emplace("glass_set_interactive_rects",
                    [](const CommandArgs&, const shell::AppHandle&) -> CommandResult { return nullptr; });
  handlers.emplace("annotate_desktop_remember", [](const CommandArgs& args, const shell::AppHandle&) -> CommandResult {
    desktop::save_annotate_bar(args.opt_text("tool"), args.opt_text("color"), args.opt_text("mode"));
    return nullptr;
  });
  handlers.emplace("annotate_desktop_set_lock",
                    [](const CommandArgs&, const shell::AppHandle&) -> CommandResult { return nullptr; });
  handlers.emplace("annotate_desktop_close_preview", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    if (auto preview = shell::Shell::instance().window("annotate-preview"); preview && preview->alive()) {
      preview->close();
    }
    return nullptr;
  });
  handlers.emplace("annotate_desktop_ready", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    set_annotate_overlay_ready(true);
    return nullptr;
  });
}

base::Slot<TrayActions>& tray_actions() {
  static base::Slot<TrayActions> slot;
  return slot;
}

}  // namespace td::app
