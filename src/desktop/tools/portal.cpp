/*
 * Takes a screenshot by asking the desktop portal over D-Bus and returns the bytes of the file it
 * names. The method call only starts the request; the result arrives later as a Response signal on
 * an object path worked out beforehand from the bus name and a token. One attempt subscribes,
 * calls, pumps a private main context until the signal or a deadline, then reads and removes the
 * file. The outer function repeats the attempt once for a particular failure.
 */
#include "desktop/tools/portal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"

namespace td::desktop::parts {
namespace {

// Gives each request of this process its own number, so that simultaneous requests listen on
// different paths.
std::atomic<std::uint32_t> request_seq{0};

struct Answer {
  std::optional<GVariant*> params;
};

// Runs while the waiting thread iterates its context, so `Answer` needs no lock. The first
// response wins; the extra reference keeps the parameters alive after the signal has been handled,
// and the waiting function drops it.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer user) {
  auto* answer = static_cast<Answer*>(user);
  if (!answer->params) answer->params = g_variant_ref(params);
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The file behind an address with a path and no host (or localhost), whatever its scheme.
std::optional<std::string> local_path(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  std::optional<std::string> result;
  if ((!host || !*host || std::string_view(host) == "localhost") && path && path[0] == '/') result = std::string(path);
  g_uri_unref(parsed);
  return result;
}

// Makes a private context the thread's default, so that the signal subscription delivers there and
// not to the main loop. Push and pop must happen on the same thread, and the guard takes over the
// caller's reference to the context.
struct ContextGuard {
  GMainContext* context;
  explicit ContextGuard(GMainContext* c) : context(c) { g_main_context_push_thread_default(context); }
  ~ContextGuard() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

}  // namespace

std::string portal_handle_token(std::uint32_t pid, std::uint32_t seq) {
  return fmt::format("tessaren_annotate_{}_{}", pid, seq);
}

// For example, ":1.42" and token "tessaren_annotate_900_0" end in
// "request/1_42/tessaren_annotate_900_0".
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  while (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string sender(unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

std::expected<std::string, std::string> portal_screenshot_once(base::Clock& clock) {
  ContextGuard guard(g_main_context_new());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error(error));
  const gchar* unique = g_dbus_connection_get_unique_name(bus);
  if (!unique) {
    g_object_unref(bus);
    return std::unexpected(std::string("no session bus name"));
  }
  const std::string token = portal_handle_token(static_cast<std::uint32_t>(::getpid()), request_seq.fetch_add(1));
  const std::string path = portal_request_path(unique, token);
  Answer answer;
  // Subscribing before the call means that a response sent straight away is not missed. GDBus
  // delivers to the context that is the thread's default at this moment, hence the guard at the
  // top.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  // The 10 s limit covers only the acceptance of the request. The reply's contents are not needed,
  // since the response path is already known.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
      "Screenshot", g_variant_new("(sa{sv})", "", &options), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  // Has to run on every way out after the subscription, while `answer` still exists, because the
  // subscription points at it.
  const auto finish = [&] {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // Signals already queued for the subscription still hold its user data: let them go first.
    while (g_main_context_iteration(guard.context, FALSE)) {
    }
    g_object_unref(bus);
  };
  if (!reply) {
    finish();
    return std::unexpected(
        fmt::format("the desktop's screenshot service did not answer ({})", take_error(error)));
  }
  g_variant_unref(reply);
  const auto deadline = clock.now() + std::chrono::seconds(90);
  while (!answer.params) {
    while (g_main_context_iteration(guard.context, FALSE)) {
    }
    // The answer is looked at before the deadline, so one that arrives in the last round still
    // counts.
    if (answer.params || clock.now() > deadline) break;
    (void)clock.block_for(std::chrono::milliseconds(20));
  }
  finish();
  if (!answer.params) return std::unexpected(std::string("no answer to the screenshot request within 90 s"));
  GVariant* params = *answer.params;
  // A response without a readable code keeps this 2 and is therefore treated like the desktop's
  // own code 2.
  std::uint32_t code = 2;
  GVariant* first = g_variant_n_children(params) > 0 ? g_variant_get_child_value(params, 0) : nullptr;
  if (first && g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32)) code = g_variant_get_uint32(first);
  if (first) g_variant_unref(first);
  std::optional<std::string> uri;
  if (code == 0 && g_variant_n_children(params) > 1) {
    GVariant* results = g_variant_get_child_value(params, 1);
    if (g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) {
      const gchar* text = nullptr;
      // "&s" lends a pointer into `results`, so the text is copied before that variant is
      // released.
      if (g_variant_lookup(results, "uri", "&s", &text) && text) uri = std::string(text);
    }
    g_variant_unref(results);
  }
  g_variant_unref(params);
  if (code == 1) return std::unexpected(std::string("the screenshot was declined"));
  if (code != 0) return std::unexpected(fmt::format("the desktop could not take the screenshot (code {})", code));
  if (!uri) return std::unexpected(std::string("the screenshot came back without a file"));
  const auto file = local_path(*uri);
  if (!file) return std::unexpected(std::string("the screenshot file is not a local file"));
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) return std::unexpected(fmt::format("reading {}: {}", *file, base::system_error_text(errno)));
  std::error_code ec;
  // The bytes are already in memory, so a failed removal is ignored.
  std::filesystem::remove(*file, ec);
  return bytes.str();
}

// At worst this blocks for two attempts of 10 s call plus 90 s wait, with the 0.8 s pause between
// them.
std::expected<std::string, std::string> portal_screenshot_png(base::Clock& clock) {
  auto first = portal_screenshot_once(clock);
  // The match depends on the wording of the error built in `portal_screenshot_once`; changing that
  // text would turn the retry off. A declined request or a timeout is returned at once.
  if (first || first.error().find("(code 2)") == std::string::npos) return first;
  base::log(
      "[annotate] the desktop answered code 2 (its permission prompt may still be up): asking once more and waiting "
      "for the answer");
  (void)clock.block_for(std::chrono::milliseconds(800));
  return portal_screenshot_once(clock);
}

}  // namespace td::desktop::parts
