/*
 * Puts an icon into the desktop's tray over the session bus, with a menu served by libdbusmenu,
 * and carries out what the user picks there. `Tray::install` exports the objects, registers them
 * with the desktop and starts `refresh_ai_items`, a loop that keeps the menu's AI entries current.
 * Clicks on the icon and the opening of its menu call `tray_kick`, which wakes that loop early.
 * The icon and the menu belong to the main thread, so the loop posts its rebuilds there; the list
 * of shown AIs has its own lock, and the wake-up is an atomic flag plus a signal.
 */
#include "desktop/shell/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/ai_labels.h"
#include "app/window/main_window.h"
#include "app/window/resources.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "core/desktop/desktop.h"
#include "desktop/shell/scripts.h"
#include "desktop/tools/annotate.h"
#include "net/http_client.h"
#include "setup/setup.h"
#include "shell/images.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "core/telemetry/telemetry.h"
#include "core/windows/windows.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, for the menu server and for the item's `Menu` property; the desktop finds the menu
// only if both agree.
constexpr const char* kMenuPath = "/MenuBar";
// The console is "td-console" and, as the console window labels itself, "tbw-console".
constexpr std::array<const char*, 6> kToolWindows = {"settings-window", "ports-window", "api-explorer", "td-console",
                                                     "tbw-console",     "profile-window"};

std::mutex& shown_mutex() {
  // The program has one tray, so one lock on the AIs it shows.
  static std::mutex mutex;
  return mutex;
}
// The refresher runs until the process ends: what it waits on and writes outlives the statics'
// destruction at exit.
std::vector<std::string>& shown_ais() {
  // The program has one tray, so one list of the AIs it shows; never freed.
  static auto* shown = new std::vector<std::string>;
  return *shown;
}

// The one-permit wake-up of the refresher.
std::atomic<bool>& kick_pending() {
  // The program has one tray refresher, so one pending wake-up.
  static std::atomic<bool> pending{false};
  return pending;
}
base::Notify& kick_signal() {
  // The program has one tray refresher, so one wake-up signal; never freed.
  static auto* signal = new base::Notify;
  return *signal;
}

std::string control_base() {
  const auto ports = base::PortConfig::load();
  return fmt::format("http://{}:{}", ports.hostname, ports.control);
}

// ---- the tray's D-Bus objects (main thread) ----

struct TrayIcon {
  // The icon owns this reference from the moment `install` creates it.
  GDBusConnection* bus = nullptr;
  // Null until the item has its bus name, which is why `replace_menu` checks it.
  DbusmenuServer* menu = nullptr;
  GVariant* pixmaps = nullptr;  // a(iiay), floating reference sunk
  shell::AppHandle app;
  base::Clock* clock = nullptr;  // the tray's, which outlives the icon
  telemetry::Sender* telemetry = nullptr;  // the tray's, which outlives the icon
};

// Null before `install` and again after a failed one, so the menu and click handlers test it
// first.
TrayIcon*& tray_icon() {
  // The program has one tray, so one icon.
  static TrayIcon* icon = nullptr;
  return icon;
}

// Renders the program's icon in five sizes so that the desktop can take the one that fits its
// panel. The caller owns the returned reference.
std::expected<GVariant*, std::string> icon_pixmaps() {
  constexpr int kSizes[] = {22, 32, 48, 64, 128};
  const auto icons = shell::argb_icons(app::app_icon_png(), kSizes);
  if (!icons) return std::unexpected("icon: " + icons.error());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const shell::ArgbIcon& icon : *icons) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
    // The size appears twice, as width and height, because the icons are square. "@ay" takes the
    // finished byte array as it is.
    g_variant_builder_add_value(&builder, g_variant_new("(ii@ay)", icon.size, icon.size, bytes));
  }
  // The builder returns a floating reference; sinking it gives an ordinary one that can be kept in
  // the icon and released with `g_variant_unref`.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer) {
  // `build_menu` attached this id to the item. Separators have neither the id nor this handler.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "td-id"));
  if (id && tray_icon()) on_menu_event(tray_icon()->app, id, *tray_icon()->clock, *tray_icon()->telemetry);
}

void on_about_to_show(DbusmenuMenuitem*, gpointer) {
  // The menu opens: a button other than the left one touched the icon.
  tray_kick();
}

// Turns the rows of `menu_rows` into menu items. The caller owns the returned root and must
// release it once a server holds it.
std::expected<DbusmenuMenuitem*, std::string> build_menu(const std::vector<std::string>& shown) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  if (!root) return std::unexpected(std::string("could not create the menu"));
  g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_about_to_show), nullptr);
  for (const auto& row : menu_rows(shown)) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (!item) {
      // Releasing the root also lets go of the items appended so far.
      g_object_unref(root);
      return std::unexpected(std::string("could not create a menu item"));
    }
    // An empty row stands for a separator.
    if (row) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, row->label.c_str());
      // The item gets its own copy of the id, since `row` is gone after the loop; `g_free`
      // releases the copy together with the item.
      g_object_set_data_full(G_OBJECT(item), "td-id", g_strdup(row->id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), nullptr);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root took its own reference when the item was appended, so the local one is dropped.
    g_object_unref(item);
  }
  return root;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  // Replies before acting, so the desktop's call does not wait while a window is created. Methods
  // not handled below get the same empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!tray_icon()) return;
  const std::string_view name(method);
  if (name == "Activate") {
    // `Activate` is the left click; the other two calls arrive for other buttons and merely
    // refresh the AI list.
    on_tray_click(tray_icon()->app, TrayButton::left, *tray_icon()->clock, *tray_icon()->telemetry);
  } else if (name == "SecondaryActivate" || name == "ContextMenu") {
    on_tray_click(tray_icon()->app, TrayButton::other, *tray_icon()->clock, *tray_icon()->telemetry);
  }
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                        gpointer) {
  const std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("td-tray");
  if (name == "Title") return g_variant_new_string("");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // An empty icon name makes the desktop use the pixels from `IconPixmap`.
  if (name == "IconName") return g_variant_new_string("");
  // GDBus releases the value it is given, so it gets a reference of its own; otherwise repeated
  // reads would free the cached pixels.
  if (name == "IconPixmap") return g_variant_ref(tray_icon()->pixmaps);
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Velk Tessaren",
                         "");
  }
  // Tells the desktop that a left click should call `Activate` instead of opening the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Takes over the error and frees it after copying the message. A null error gives nothing, so that
// callers can supply their own text with `value_or`.
std::optional<std::string> dbus_error(GError* error) {
  if (!error) return std::nullopt;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// The session bus, without starting one: GIO would otherwise launch a bus of its own for an X
// display that has none.
GDBusConnection* session_bus_if_any() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  const bool has_socket = runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
  // An empty address counts as unset. Without an address, the socket named "bus" in the runtime
  // folder is the other sign that a session bus is running.
  if ((!address || !*address) && !has_socket) return nullptr;
  // The caller has to release the returned connection; it is null when connecting fails.
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// Asks the bus whether a program that shows tray icons is running. The call blocks for up to 2
// seconds, and an error counts as "no".
bool watcher_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    (void)dbus_error(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Replaces the tray's menu with one for these AIs (main thread).
void replace_menu(const std::vector<std::string>& shown) {
  auto menu = build_menu(shown);
  if (!menu) {
    base::log("[tray] menu rebuild failed: {}", menu.error());
    return;
  }
  // Without an icon or a menu server the new menu is simply dropped by the release below.
  if (tray_icon() && tray_icon()->menu) dbusmenu_server_set_root(tray_icon()->menu, *menu);
  // The server keeps its own reference to the root, so this one is released in both cases.
  g_object_unref(*menu);
  base::log("[tray] AI items: {}", shown.empty() ? std::string("none installed") : fmt::format("{}", fmt::join(shown, ", ")));
}

// ---- the actions ----

void new_ai_chat(std::string key) {
  // The request can take up to 60 seconds, so it runs in the background and keeps the main thread
  // free for the menu.
  base::spawn_blocking("tray new chat", [key = std::move(key)] {
    net::HttpRequest request;
    request.method = "POST";
    request.url = control_base() + "/ai-threads/new";
    request.headers.set("Content-Type", "application/json");
    request.body = json{{"fast", false}, {"type", key}}.dump();
    request.timeout = std::chrono::seconds(60);
    auto answer = net::fetch(request);
    bool ok = false;
    if (answer) {
      const json body = json::parse(answer->body, nullptr, false);
      // True just for a JSON object whose `ok` is true. A failed request, an unreadable body or a
      // missing member is logged as false.
      ok = body.is_object() && body.contains("ok") && body["ok"] == true;
    }
    base::log("[tray] new {} chat ok={}{}", key, ok, "");
  });
}

void reload_workspace() {
  base::spawn_blocking("tray reload", [] {
    net::HttpRequest request;
    request.method = "POST";
    request.url = control_base() + "/reload-vscode";
    request.timeout = std::chrono::seconds(5);
    (void)net::fetch(request);
  });
}

void open_devtools(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry) {
  show_td_main_window(app, clock, telemetry);
  auto& shell = shell::Shell::instance();
  auto window = shell.window("td");
  // Prefers the window labelled "td" and falls back to "main" when that one is missing or closed.
  if (!window || !window->alive()) window = shell.window("main");
  if (window && window->alive()) window->show_inspector();
}

void open_settings(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry) {
  show_td_main_window(app, clock, telemetry);
  (void)windows::answer_command("open_settings_window", {{"via", "tray"}}, app);
}

// The handle is taken by value because the coroutine goes on after the menu handler has returned.
// The clock is a reference and must live until the pause and the annotation are over.
boost::asio::awaitable<void> annotate_from_menu(shell::AppHandle app, base::Clock& clock) {
  co_await clock.sleep_for(std::chrono::milliseconds(250));
  base::log("[annotate] started from the tray or jump list");
  auto started = base::post_blocking(
      "annotate-from-menu", [app, &clock] { desktop::parts::start_annotate(app, std::nullopt, std::nullopt, clock); });
  co_await std::move(started);
}

void start_annotate(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry) {
  show_td_main_window(app, clock, telemetry);
  base::spawn_task("annotate-from-menu", annotate_from_menu(app, clock));
}

void bridge_window() {
  base::spawn_blocking("tray bridge window", [] { (void)bridge::window_show_intent(true); });
}

void bridge_verb(std::string verb) {
  base::spawn_blocking("tray bridge verb", [verb = std::move(verb)] { (void)bridge::send_command(verb, json::object()); });
}

// Each pass checks how old the ready list is, asks for the catalog if it is due, compares the AIs
// with those shown and then waits for a reason to look again. The loop has no exit, so `clock`
// must last as long as the task.
boost::asio::awaitable<void> refresh_ai_items(base::Clock& clock, Tray::Options options) {
  namespace asio = boost::asio;
  co_await clock.sleep_for(options.first_pass);
  std::optional<base::TimePoint> last_fetch;
  bool kicked = false;
  std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto ready = ai::ready_ais_source().get()->read();
    // A missing list counts as stale, the same as one older than 1,800 seconds.
    const bool stale = !ready || ready->age > std::chrono::seconds(1800);
    if (const base::TimePoint now = clock.now(); should_fetch_catalog(last_fetch, stale, kicked, now)) {
      // Set before the request, so a failed fetch also counts toward the waiting time and is not
      // repeated at once.
      last_fetch = now;
      auto fetch = [] {
        net::HttpRequest request;
        request.url = control_base() + "/agents/catalog";
        request.timeout = std::chrono::seconds(30);
        (void)net::fetch(request);
      };
      co_await base::post_blocking("tray catalog", std::move(fetch));
    }
    // The wake-up is used up by this pass, whether or not it led to a fetch.
    kicked = false;
    const auto items = ai::tray_ai_items();
    // A missing `kinds` leaves the menu as it is. That differs from an empty list, which removes
    // the AI entries.
    if (items.kinds) {
      std::vector<std::string> now = *items.kinds;
      bool changed = false;
      {
        std::lock_guard lock(shown_mutex());
        // Comparing and storing under one lock means that a rebuild is posted for real changes,
        // not after each pass.
        if (shown_ais() != now) {
          shown_ais() = now;
          changed = true;
        }
      }
      // The menu belongs to the main thread, so the rebuild is posted there with its own copy of
      // the list.
      if (changed) shell::post_to_main([now] { replace_menu(now); });
    }
    // The first of: the ready list changed, the icon was touched, the pass limit.
    if (kick_pending().exchange(false)) {
      // A touch that came in during the pass starts the next one right away. Waiting first could
      // leave it unanswered until the limit, since its signal has already passed.
      kicked = true;
      continue;
    }
    const auto limit = options.pass_limit;
    auto executor = co_await asio::this_coro::executor;
    // Both waits are deferred: they start when the group below is awaited, and the first to finish
    // cancels the other.
    auto ready_wait = asio::co_spawn(executor, ai::ready_ais_changed().wait_for(limit), asio::deferred);
    auto kick_wait = asio::co_spawn(executor, kick_signal().wait_for(limit), asio::deferred);
    // Both branches wait for the same two events; the random pick just varies which wait is
    // started first.
    if (random() % 2) {
      (void)co_await asio::experimental::make_parallel_group(std::move(ready_wait), std::move(kick_wait))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    } else {
      (void)co_await asio::experimental::make_parallel_group(std::move(kick_wait), std::move(ready_wait))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    // Reads and clears the flag in one step, so several touches during the wait lead to one kicked
    // pass.
    if (kick_pending().exchange(false)) kicked = true;
  }
}

}  // namespace

// The part of the id after "ai-new-" is what `on_menu_event` sends as the chat's type, so it has
// to equal the key. An unknown key gives nothing and `menu_rows` leaves it out.
std::optional<MenuEntry> ai_entry(std::string_view key) {
  if (key == "claude") return MenuEntry{"ai-new-claude", "New Claude chat"};
  if (key == "codex") return MenuEntry{"ai-new-codex", "New Codex chat"};
  if (key == "antigravity") return MenuEntry{"ai-new-antigravity", "New Antigravity chat"};
  if (key == "kimi") return MenuEntry{"ai-new-kimi", "New Kimi chat"};
  return std::nullopt;
}

// An empty element is a separator. With {"claude", "other"} the result has ten rows: Open
// Tessaren, a separator, New Claude chat, then the seven fixed rows from Annotate screen to Quit
// Tessaren.
std::vector<std::optional<MenuEntry>> menu_rows(const std::vector<std::string>& shown_ais) {
  std::vector<std::optional<MenuEntry>> rows = {MenuEntry{"td-show", "Open Tessaren"}, std::nullopt};
  for (const auto& key : shown_ais) {
    if (auto row = ai_entry(key)) rows.push_back(*row);
  }
  rows.insert(rows.end(), {MenuEntry{"annotate", "Annotate screen"}, MenuEntry{"dictate", "Dictate to AI"}, std::nullopt,
                           MenuEntry{"vd-show", "Open Velk Bridge"}, MenuEntry{"settings", "Settings"}, std::nullopt,
                           MenuEntry{"quit", "Quit Tessaren"}});
  return rows;
}

// Dispatches by id. It accepts more ids than `menu_rows` produces, for example "td-about" and
// "vd-connect", and ignores an unknown one.
void on_menu_event(const shell::AppHandle& app, std::string_view id, base::Clock& clock, telemetry::Sender& telemetry) {
  if (id == "td-show") return show_td_main_window(app, clock, telemetry);
  if (id == "annotate") return start_annotate(app, clock, telemetry);
  if (id == "dictate") {
    (void)desktop::dictate_toggle(app, true);
    return;
  }
  if (id.starts_with("ai-new-")) {
    show_td_main_window(app, clock, telemetry);
    // The prefix "ai-new-" has 7 characters, so "ai-new-claude" becomes "claude".
    return new_ai_chat(std::string(id.substr(7)));
  }
  if (id == "vd-show" || id == "vd-settings") return bridge_window();
  if (id == "settings") return open_settings(app, clock, telemetry);
  if (id == "quit") return desktop::quit_app(app);
  if (id == "td-about") {
    show_td_main_window(app, clock, telemetry);
    if (app) app->emit("show-about", nullptr);
    return;
  }
  if (id == "td-reload") return reload_workspace();
  if (id == "td-devtools") return open_devtools(app, clock, telemetry);
  if (id == "vd-connect") return bridge_verb("connect_all");
  if (id == "vd-disconnect") return bridge_verb("disconnect_all");
}

void on_tray_click(const shell::AppHandle& app, TrayButton button, base::Clock& clock, telemetry::Sender& telemetry) {
  if (button == TrayButton::left) desktop::parts::show_td_main_window(app, clock, telemetry);
  // Each button refreshes the AI list, while the left one also opens the window.
  tray_kick();
}

void tray_kick() {
  // The flag is set before the signal, so a refresher woken by it finds the flag. The flag also
  // keeps a touch that arrives while nobody is waiting.
  kick_pending().store(true);
  kick_signal().notify_waiters();
}

// Decides whether a catalog request is due. The first one needs a stale list or a touch. After
// that a stale list is fetched again after more than 1,800 seconds, or more than 15 after a touch;
// a fresh list needs a touch and the 15 seconds. With a stale list fetched 20 seconds ago, a plain
// pass does nothing and a touch fetches.
bool should_fetch_catalog(std::optional<base::TimePoint> last_fetch, bool stale, bool kicked, base::TimePoint now) {
  using std::chrono::seconds;
  if (!last_fetch) return stale || kicked;
  const auto since = now - *last_fetch;
  if (stale) return since > (kicked ? seconds(15) : seconds(1800));
  return kicked && since > seconds(15);
}


void show_td_main_window(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry) {
  // Reported ahead of the check for a missing app, so the event is sent in that case too.
  telemetry::window_reopened(telemetry);
  if (!app) return;
  const auto labels = app->window_labels();
  for (const char* label : kToolWindows) {
    // Tool windows that already exist are shown again but none is created. The main window follows
    // after them and takes the focus.
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) (void)app->show_window(label);
  }
  // Captures the handle by value because the creation callback below may run after this function
  // has returned. Restoring from the minimized state comes before the focus request.
  const auto bring = [app](const std::string& label) {
    (void)app->show_window(label);
    if (auto window = shell::Shell::instance().window(label); window && window->alive()) window->unminimize();
    (void)app->focus_window(label);
  };
  // An existing window is reused; a new main window is created when there is no target.
  if (auto target = setup::foreground_target(app)) return bring(*target);
  app::create_td_main_window(app, clock, telemetry, [bring](const std::shared_ptr<shell::Window>& window) {
    // The callback can receive a null window, in which case there is nothing to bring forward.
    if (window) bring(window->label());
  });
}

void Tray::quit_app(const shell::AppHandle& app) {
  base::log("[exit] quit requested (tray Quit, or the close button set to quit in Settings)");
  base::spawn_task("quit", [app, &clock = boundaries_.clock,
                            limit = options_.quit_release_limit]() -> boost::asio::awaitable<void> {
    // The bridge gets at most 3 s; a release that hangs must not keep the application alive.
    try {
      auto job = [] { bridge::release_blocking(); };
      (void)co_await base::within(clock, limit, base::post_blocking("release-bridge", std::move(job)));
    } catch (...) {
      base::report_task_failure("release-bridge", std::current_exception());
    }
    base::log("[exit] quitting now (Velk Bridge released, workspace handled); exit code 0");
    // Reached after a finished, a timed-out and a failed release alike, because the handler above
    // swallows the exception.
    if (app) app->exit(0);
  });
}

// Guesses from the environment: an X11 session counts as having a tray, and otherwise the answer
// is yes unless `WAYLAND_DISPLAY` is set. A session type of "wayland" with that variable set gives
// false.
bool tray_host_by_session() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::string_view(session) == "x11") return true;
  return std::getenv("WAYLAND_DISPLAY") == nullptr;
}

// A watcher on the bus settles the question. Without a bus or a watcher the answer falls back to
// the guess from the session type.
bool tray_host_present() {
  if (GDBusConnection* bus = session_bus_if_any()) {
    const bool owned = watcher_present(bus);
    g_object_unref(bus);
    if (owned) return true;
  }
  return tray_host_by_session();
}

// Must run on the main thread. A second call succeeds without doing anything, so there is one icon
// and one refresher. The item is exported, named and given its menu before the desktop is told
// about it, because the desktop may read it as soon as it is registered. Until the menu is handed
// over, the two local helpers undo what has been done so far.
std::expected<void, std::string> Tray::install(const shell::AppHandle& app) {
  shell::expect_main_thread();
  if (tray_icon()) return {};
  // Starts without AI entries; the refresher adds them after its first pass.
  auto menu = build_menu({});
  if (!menu) return std::unexpected(menu.error());
  auto pixmaps = icon_pixmaps();
  if (!pixmaps) {
    g_object_unref(*menu);
    return std::unexpected(pixmaps.error());
  }
  // Releases the menu and the pixels, so it may be used just as long as this function still owns
  // both.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    g_object_unref(*menu);
    g_variant_unref(*pixmaps);
    return std::unexpected(std::move(text));
  };
  GDBusConnection* bus = session_bus_if_any();
  if (!bus) return fail("no session bus");
  if (!watcher_present(bus)) {
    g_object_unref(bus);
    return fail("no StatusNotifierWatcher on the session bus (this desktop shows no tray icons)");
  }
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(std::string(status_notifier_item_xml()).c_str(), &error);
  if (!node) {
    g_object_unref(bus);
    return fail(dbus_error(error).value_or("bad interface description"));
  }
  auto* icon = new TrayIcon{.bus = bus, .menu = nullptr, .pixmaps = *pixmaps, .app = app, .clock = &boundaries_.clock,
                             .telemetry = &boundaries_.telemetry};
  // Set before the object is exported, because the method and property handlers look here for the
  // icon.
  tray_icon() = icon;
  static const GDBusInterfaceVTable vtable = {item_method, item_property, nullptr, {}};
  const guint registered =
      g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, nullptr, nullptr, &error);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
  // Adds the icon and the bus connection to what `fail` releases. Once the object is exported, it
  // has to be unregistered before this runs.
  auto undo = [&](std::string text) {
    tray_icon() = nullptr;
    delete icon;
    g_object_unref(bus);
    return fail(std::move(text));
  };
  if (registered == 0) return undo(dbus_error(error).value_or("could not export the tray icon"));
  // The process id makes the name unique for each running instance: process 1234 gets
  // "org.kde.StatusNotifierItem-1234-1".
  const std::string service = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  GVariant* name = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", service.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                               G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!name) {
    g_dbus_connection_unregister_object(bus, registered);
    return undo(dbus_error(error).value_or("could not take the tray icon's bus name"));
  }
  g_variant_unref(name);
  icon->menu = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(icon->menu, *menu);
  // From here the server alone holds the menu. `fail` and `undo` would release it a second time,
  // so the failure path below cleans up by itself.
  g_object_unref(*menu);
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                 "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                                 g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 2000, nullptr, &error);
  if (!answer) {
    g_dbus_connection_unregister_object(bus, registered);
    g_object_unref(icon->menu);
    icon->menu = nullptr;
    // The menu was handed to the server and is gone with it.
    tray_icon() = nullptr;
    g_variant_unref(icon->pixmaps);
    delete icon;
    // Copies the message and frees the error, as `dbus_error` does in the other failure paths.
    const auto text = dbus_error(error).value_or("the StatusNotifierWatcher refused the tray icon");
    g_object_unref(bus);
    return std::unexpected(text);
  }
  g_variant_unref(answer);
  // Started last, so a failed `install` leaves no refresher running and can be tried again.
  base::spawn_task("tray ai items", refresh_ai_items(boundaries_.clock, options_));
  return {};
}

}  // namespace td::desktop::parts
