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

TEST(LauncherProgress, SignalsReachTheSessionBusInCallOrder) {
  PrivateBus bus;
  const std::string address = bus.address();
  if (address.empty()) TD_REQUIREMENT_MISSING() << "needs dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  GError* error = nullptr;
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(listener, nullptr) << (error ? error->message : "");
  std::pair<std::mutex, std::vector<Seen>> seen;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint id = g_dbus_connection_signal_subscribe(listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                      nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, &seen,
                                                      nullptr);
  // The match rule is in place once a round trip to the bus has come back.
  g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  set_taskbar_progress(60);
  set_taskbar_progress(150);
  set_taskbar_progress(std::nullopt);
  const bool all = test::eventually([&] {
    while (g_main_context_iteration(context, FALSE)) {
    }
    std::lock_guard lock(seen.first);
    return seen.second.size() >= 3;
  });
  g_dbus_connection_signal_unsubscribe(listener, id);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(listener);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(all);
  const std::string uri = "application://" + std::string(shell::app_config().identifier) + ".desktop";
  const std::vector<std::pair<double, bool>> expected = {{0.6, true}, {1.0, true}, {0.0, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.second[i].path, "/com/velk/tessaren/launcher");
    EXPECT_EQ(seen.second[i].interface, "com.canonical.Unity.LauncherEntry");
    EXPECT_EQ(seen.second[i].member, "Update");
    EXPECT_EQ(seen.second[i].uri, uri);
    EXPECT_DOUBLE_EQ(seen.second[i].progress, expected[i].first) << i;
    EXPECT_EQ(seen.second[i].visible, expected[i].second) << i;
  }
}

}  // namespace
}  // namespace td::syscare
