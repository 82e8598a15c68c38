/*
 * Gives tray tests a message bus and a tray host that don't depend on the desktop they run on.
 * PrivateSessionBus starts the daemon and yields the address that a watcher connects to, so the
 * bus has to stay up while the watcher is in use. The watcher answers calls on whichever thread
 * iterates its main context, and ServedStatusNotifierWatcher supplies such a thread. Registrations
 * are written during dispatch and read by the test under one mutex.
 */
#pragma once

// A private session bus (dbus-daemon --session) with a StatusNotifierWatcher of our own on it, which
// records every RegisterStatusNotifierItem: the desktop's tray host, as the tray tests need it.

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/text.h"

namespace td::test {

// address() stays empty when the daemon could not be started or printed fewer than two lines, so a
// test has to check it before use.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    // With --fork the started process exits while the daemon goes on, so the run can end.
    // Descriptor 1 puts the address and the pid into the captured output, read below in that
    // order.
    auto started = base::run({.argv = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}});
    if (!started || !started->success()) return;
    const auto lines = base::split_lines(started->out);
    if (lines.size() < 2) return;
    address_ = std::string(base::trim(lines[0]));
    pid_ = std::stoi(std::string(base::trim(lines[1])));
  }
  ~PrivateSessionBus() {
    // pid_ stays 0 after a failed start, and kill with 0 would signal the test's own process
    // group.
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
    // Without a connection the object can still be queried and reports no registrations.
    if (!connection_) return;
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcherStandIn::method, nullptr, nullptr, {}};
    // Bound to the main context that is the thread's default now, so method() runs where that
    // context is iterated.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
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
  // When the first registration came.
  std::optional<std::chrono::steady_clock::time_point> first_registration() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  // Records the service before replying, so a caller that has its reply can count on
  // registrations() showing it.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* service = nullptr;
    // The text is borrowed from parameters and copied when it enters the list.
    g_variant_get(parameters, "(&s)", &service);
    {
      auto* watcher = static_cast<StatusNotifierWatcherStandIn*>(self);
      std::lock_guard lock(watcher->mutex_);
      watcher->registrations_.emplace_back(service ? service : "");
      if (!watcher->first_) watcher->first_ = std::chrono::steady_clock::now();
    }
    // A null value sends an empty reply, which fits a method without out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> registrations_;
  // Set by the first registration and kept from then on; a steady clock lets tests measure
  // intervals against it.
  std::optional<std::chrono::steady_clock::time_point> first_;
};

// The watcher served on a thread of its own, for a test whose own thread does not run a main loop.
class ServedStatusNotifierWatcher {
 public:
  // Returns once the thread has published its watcher, so watcher() has an object to refer to from
  // then until the destructor starts.
  explicit ServedStatusNotifierWatcher(std::string address) {
    thread_ = std::thread([this, address] {
      GMainContext* context = g_main_context_new();
      // Has to come before the watcher is built, which registers its object in this context.
      g_main_context_push_thread_default(context);
      {
        // Lives on the thread's stack; the inner scope ends it before the context is popped and
        // released.
        StatusNotifierWatcherStandIn watcher(address);
        watcher_.store(&watcher);
        while (!stop_) {
          // Doesn't block, so stop_ is noticed without a wakeup. A call may wait about 2 ms for
          // its turn, and the time in first_registration() includes that delay.
          g_main_context_iteration(context, FALSE);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        watcher_.store(nullptr);
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    while (!watcher_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ServedStatusNotifierWatcher() {
    stop_ = true;
    thread_.join();
  }
  ServedStatusNotifierWatcher(const ServedStatusNotifierWatcher&) = delete;
  ServedStatusNotifierWatcher& operator=(const ServedStatusNotifierWatcher&) = delete;
  const StatusNotifierWatcherStandIn& watcher() const { return *watcher_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<StatusNotifierWatcherStandIn*> watcher_{nullptr};
};

}  // namespace td::test
