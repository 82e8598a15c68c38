#include "shell/launcher_entry.h"

#include <gio/gio.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/tasks.h"
#include "shell/app_config.h"

namespace td::shell {

namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::optional<double>> pending;
  bool draining = false;
};

Queue& queue() {
  // The desktop's launcher entry is one per process, so one queue of its updates.
  static Queue state;
  return state;
}

void emit_update(GDBusConnection* bus, std::optional<double> progress) {
  const std::string uri = "application://" + std::string(app_config().identifier) + ".desktop";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress.value_or(0.0)));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(progress.has_value()));
  g_dbus_connection_emit_signal(bus, nullptr, kLauncherEntryPath, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
}

// A connection of its own rather than the process's shared session bus, made once for each session
// bus address the process is given: a desktop without a session bus is asked once, not at every
// line of an install's progress, and a bus that goes away ends nothing but these signals. A new
// address (a session adopted after the start, a test's own bus) gets a connection of its own.
GDBusConnection* open_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

struct LauncherBus {
  std::optional<std::string> address;  // the address the connection was made for ("" when unset)
  GDBusConnection* connection = nullptr;
};

// Only the one drain running reads it.
GDBusConnection* launcher_bus() {
  // The process has one session bus connection; never freed.
  static LauncherBus& bus = *new LauncherBus();  // for the rest of the process
  const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = set ? set : "";
  if (bus.address == address) return bus.connection;
  if (bus.connection) g_object_unref(bus.connection);
  bus.connection = open_session_bus();
  bus.address = address;
  return bus.connection;
}

// Sends what was asked, in order, until nothing is left; one drain runs at a time.
void drain() {
  GDBusConnection* bus = launcher_bus();
  for (;;) {
    std::optional<double> next;
    {
      std::lock_guard lock(queue().mutex);
      if (queue().pending.empty()) {
        queue().draining = false;
        break;
      }
      next = queue().pending.front();
      queue().pending.pop_front();
    }
    if (bus) emit_update(bus, next);
  }
  if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

void send_launcher_progress(std::optional<double> progress) {
  {
    std::lock_guard lock(queue().mutex);
    queue().pending.push_back(progress);
    if (queue().draining) return;
    queue().draining = true;
  }
  base::spawn_blocking("launcher-progress", [] { drain(); });
}

}  // namespace td::shell
