#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/text.h"
#include "shell/app_config.h"
#include "syscare/system_care.h"
#include "support/requirement.h"
#include "syscare_test_support.h"

// The install's launcher progress on a private session bus of the test's own: a real dbus-daemon,
// and a GDBus subscriber that records what reaches it.

namespace td::syscare {
namespace {

struct Seen {
  std::string path, interface, member, uri;
  double progress = -1;
  bool visible = false;
};

class PrivateBus {
 public:
  PrivateBus() {
    auto daemon = base::Child::spawn(base::ChildLaunch{
        .argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"}, .stderr_mode = base::OutputMode::discard});
    if (!daemon) return;
    daemon_.emplace(std::move(*daemon));
    // The address is the daemon's first line; read it without ending the daemon.
    base::WaitOptions options;
    options.collect = false;
    std::thread reader([&] {
      options.on_line = [&](base::OutputStream, std::string_view line) {
        std::lock_guard lock(mutex_);
        if (address_.empty()) address_ = std::string(base::trim(line));
      };
      (void)daemon_->wait(options);
    });
    reader_ = std::move(reader);
    test::eventually([&] {
      std::lock_guard lock(mutex_);
      return !address_.empty();
    });
  }
  ~PrivateBus() {
    if (daemon_) daemon_->cancel();
    if (reader_.joinable()) reader_.join();
  }
  std::string address() {
    std::lock_guard lock(mutex_);
    return address_;
  }

 private:
  std::optional<base::Child> daemon_;
  std::thread reader_;
  std::mutex mutex_;
  std::string address_;
};

void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
               GVariant* body, gpointer data) {
  auto* seen = static_cast<std::pair<std::mutex, std::vector<Seen>>*>(data);
  Seen one{path, interface, member, {}};
  const gchar* uri = nullptr;
  GVariant* properties = nullptr;
  g_variant_get(body, "(&s@a{sv})", &uri, &properties);
  one.uri = uri;
  g_variant_lookup(properties, "progress", "d", &one.progress);
  gboolean visible = false;
  g_variant_lookup(properties, "progress-visible", "b", &visible);
  one.visible = visible;
  g_variant_unref(properties);
  std::lock_guard lock(seen->first);
  seen->second.push_back(one);
}

// A connection made to the bus after this listener's own: a unique name that had no owner before.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
                      gpointer data) {
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
  auto* joined = static_cast<std::pair<std::mutex, int>*>(data);
  if (name[0] == ':' && *old_owner == '\0' && *new_owner != '\0') {
    std::lock_guard lock(joined->first);
    ++joined->second;
  }
}

// The test's own bus as the program's session bus, and a subscriber on it that hears the
// launcher-entry signals and the connections made after it.
class Listener {
 public:
  explicit Listener(const std::string& address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      failure_ = error ? error->message : "no connection";
      if (error) g_error_free(error);
      return;
    }
    g_main_context_push_thread_default(context_);
    updates_id_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.Unity.LauncherEntry",
                                                     "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal,
                                                     &seen_, nullptr);
    owners_id_ = g_dbus_connection_signal_subscribe(connection_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                    "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &on_owner_changed, &joined_, nullptr);
    // The match rules are in place once a round trip to the bus has come back.
    GVariant* id = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id) g_variant_unref(id);
  }
  ~Listener() {
    if (connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, updates_id_);
      g_dbus_connection_signal_unsubscribe(connection_, owners_id_);
      g_main_context_pop_thread_default(context_);
      g_object_unref(connection_);
    }
    g_main_context_unref(context_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  const std::string& failure() const { return failure_; }

  // Waits until at least `count` launcher-entry signals have arrived.
  bool heard(std::size_t count) {
    return test::eventually([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      std::lock_guard lock(seen_.first);
      return seen_.second.size() >= count;
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(seen_.first);
    return seen_.second;
  }
  int connections_made() {
    std::lock_guard lock(joined_.first);
    return joined_.second;
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* connection_ = nullptr;
  std::string failure_;
  guint updates_id_ = 0;
  guint owners_id_ = 0;
  std::pair<std::mutex, std::vector<Seen>> seen_;
  std::pair<std::mutex, int> joined_{};
};

TEST(LauncherProgress, SignalsReachTheSessionBusInCallOrder) {
  PrivateBus bus;
  const std::string address = bus.address();
  if (address.empty()) TD_REQUIREMENT_MISSING() << "needs dbus-daemon";
  Listener listener(address);
  ASSERT_EQ(listener.failure(), "");
  set_taskbar_progress(60);
  set_taskbar_progress(150);
  set_taskbar_progress(std::nullopt);
  ASSERT_TRUE(listener.heard(3));
  const auto seen = listener.seen();
  const std::string uri = "application://" + std::string(shell::app_config().identifier) + ".desktop";
  const std::vector<std::pair<double, bool>> expected = {{0.6, true}, {1.0, true}, {0.0, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].path, "/com/velk/tessaren/launcher");
    EXPECT_EQ(seen[i].interface, "com.canonical.Unity.LauncherEntry");
    EXPECT_EQ(seen[i].member, "Update");
    EXPECT_EQ(seen[i].uri, uri);
    EXPECT_DOUBLE_EQ(seen[i].progress, expected[i].first) << i;
    EXPECT_EQ(seen[i].visible, expected[i].second) << i;
  }
}

// An install's progress lines come one by one, minutes apart: the bus is connected to once for
// all of them, not once per line.
TEST(LauncherProgress, SignalsSentApartGoOverOneConnection) {
  PrivateBus bus;
  const std::string address = bus.address();
  if (address.empty()) TD_REQUIREMENT_MISSING() << "needs dbus-daemon";
  Listener listener(address);
  ASSERT_EQ(listener.failure(), "");
  const std::optional<std::uint64_t> steps[] = {10, 55, std::nullopt};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    set_taskbar_progress(steps[i]);
    ASSERT_TRUE(listener.heard(i + 1)) << i;
  }
  // A connection's name is announced before anything it sends reaches the listener.
  EXPECT_EQ(listener.connections_made(), 1);
  EXPECT_EQ(listener.seen().back().visible, false);
}

}  // namespace
}  // namespace td::syscare
