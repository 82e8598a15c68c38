#pragma once

// A private session bus (dbus-daemon --session) with a StatusNotifierWatcher of our own on it, which
// records every RegisterStatusNotifierItem: the desktop's tray host, as the tray tests need it.

#include <gio/gio.h>
#include <signal.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/text.h"

namespace td::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    auto started = base::run({.argv = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}});
    if (!started || !started->success()) return;
    const auto lines = base::split_lines(started->out);
    if (lines.size() < 2) return;
    address_ = std::string(base::trim(lines[0]));
    pid_ = std::stoi(std::string(base::trim(lines[1])));
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::optional<std::string>& address() const { return address_; }

 private:
  std::optional<std::string> address_;
  int pid_ = 0;
};

class StatusNotifierWatcherStandIn {
 public:
  // Serves on its own connection; the caller's GLib main context dispatches its calls.
  explicit StatusNotifierWatcherStandIn(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcherStandIn::method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~StatusNotifierWatcherStandIn() {
    if (connection_) g_object_unref(connection_);
  }
  StatusNotifierWatcherStandIn(const StatusNotifierWatcherStandIn&) = delete;
  StatusNotifierWatcherStandIn& operator=(const StatusNotifierWatcherStandIn&) = delete;

  std::vector<std::string> registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }

 private:
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      auto* watcher = static_cast<StatusNotifierWatcherStandIn*>(self);
      std::lock_guard lock(watcher->mutex_);
      watcher->registrations_.emplace_back(service ? service : "");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> registrations_;
};

}  // namespace td::test
