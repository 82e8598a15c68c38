/*
 * Runs a scripted D-Bus service on a thread of its own, so a test can block while its calls are
 * answered. The constructor starts the thread and waits for it; ready() tells whether the service
 * came up. script() queues answers from the test's thread, on_call() takes them in order on the
 * serving thread, and calls() returns what was seen, with one mutex guarding both lists. An answer
 * has to be queued before the call it is meant for.
 */
#pragma once

// A stand-in for the desktop portal's Screenshot interface on a session bus of the test's own:
// it owns org.freedesktop.portal.Desktop on a connection of its own, answers each Screenshot call
// with the request handle the caller predicted, and sends the Response signal on that path with the
// next scripted answer (a code, and a "uri" for code 0). It records each call's options.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace td::test {

class PortalStandIn {
 public:
  // A uri is sent whenever it is set, whatever the code.
  struct Answer {
    std::uint32_t code = 0;
    std::optional<std::string> uri;
    bool code_as_string = false;  // a code of the wrong type
  };
  struct Call {
    std::string sender;
    std::string token;
    // Both flags stay true when the caller leaves the option out, so false means it was sent as
    // false.
    bool interactive = true;
    bool modal = true;
  };

  explicit PortalStandIn(const std::string& bus_address) {
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    // The wait is bounded: a bus that can't be reached leaves ready_ false instead of hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PortalStandIn() {
    // stop_ is set before the wakeup because the loop tests it when an iteration returns. Without
    // the wakeup the thread could stay blocked in g_main_context_iteration, and join would not
    // return.
    stop_.store(true);
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  bool ready() const { return ready_.load(); }
  void script(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.portal.Screenshot'>"
      "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='o' direction='out'/></method></interface></node>";

  // Records the call and picks its answer under the lock, then replies and emits Response to that
  // caller alone, with the lock released.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<PortalStandIn*>(user);
    GVariant* options = g_variant_get_child_value(params, 1);
    Call call;
    call.sender = sender;
    const gchar* token = nullptr;
    // The format &s borrows the text from options, so it is copied into call before options is
    // released.
    if (g_variant_lookup(options, "handle_token", "&s", &token)) call.token = token;
    gboolean flag = TRUE;
    if (g_variant_lookup(options, "interactive", "b", &flag)) call.interactive = flag;
    if (g_variant_lookup(options, "modal", "b", &flag)) call.modal = flag;
    g_variant_unref(options);
    // The path element is the caller's unique name without its colon and with dots replaced: :1.42
    // becomes 1_42, so token t7 gives /org/freedesktop/portal/desktop/request/1_42/t7.
    std::string name = sender;
    while (!name.empty() && name.front() == ':') name.erase(0, 1);
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + call.token;
    Answer answer;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
      if (!self->answers_.empty()) {
        answer = self->answers_.front();
        self->answers_.pop_front();
      } else {
        // With the script used up the call still gets a Response, with code 2 and no uri, so the
        // caller isn't left waiting.
        answer.code = 2;
      }
    }
    // The reply goes out before the signal, so the caller has its handle when Response arrives.
    // This call also takes over the invocation.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (answer.uri) g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(answer.uri->c_str()));
    // Either form consumes the builder, and emitting the signal consumes the floating variant, so
    // neither is released here.
    GVariant* signal = answer.code_as_string
                           ? g_variant_new("(sa{sv})", "zero", &results)
                           : g_variant_new("(ua{sv})", answer.code, &results);
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response", signal,
                                  nullptr);
  }

  void serve(const std::string& address) {
    context_ = g_main_context_new();
    // Pushed before the object is registered: GDBus dispatches on_call in the context that is the
    // thread's default at that moment.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) {
        g_variant_unref(owned);
        // Set after the object is in place, so a test that saw ready() return true doesn't call
        // too early.
        ready_.store(true);
      }
      while (!stop_.load()) g_main_context_iteration(context_, TRUE);
      g_dbus_node_info_unref(node);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    } else if (error) {
      g_error_free(error);
    }
    g_main_context_pop_thread_default(context_);
  }

  // Started in the constructor's body, when the members below already exist.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> ready_{false}, stop_{false};
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace td::test
