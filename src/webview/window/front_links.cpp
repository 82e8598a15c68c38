/*
 * Launches URLs and fetches startup ids through the display's GTK launch context, with the GTK
 * work done on the main thread. Blocking callers go through on_main_text, and the coroutine awaits
 * the same launch under the same limit. In both forms an answer that does not come in time counts
 * as a failure.
 */
#include "webview/window/front_links.h"

#include <gtk/gtk.h>

#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/main_wait.h"

namespace td::webview {

// The outer optional of wait_on_main tells whether an answer came, the inner one is the op's own;
// flattening them means a caller cannot tell a late answer from an op that returned none.
std::optional<std::string> on_main_text(const std::function<std::optional<std::string>()>& op,
                                        std::chrono::milliseconds limit) {
  if (shell::is_main_thread()) return std::nullopt;
  return shell::wait_on_main(op, limit).value_or(std::nullopt);
}

namespace {

constexpr std::chrono::seconds kFrontLimit{3};

// On the main thread: the desktop's default handler for the URL, launched through the display's
// launch context.
bool launch_in_front(const std::string& url) {
  shell::expect_main_thread();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  // The display returns a new reference to the context, which the pointer releases on each return
  // path.
  shell::GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(display));
  if (!context) return false;
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), &error);
  if (error) g_error_free(error);
  return opened;
}

void log_opened(bool opened, std::string_view url) {
  base::log("[open] {} {} (GTK launch context, in front)", opened ? "opened" : "could not open",
            base::utf8_prefix(url, 80));
}

}  // namespace

bool open_url_in_front(std::string_view url) {
  // The result travels as text because on_main_text carries strings, and a missing answer differs
  // from "yes" and so reads as not opened. The lambda owns a copy of the URL because the caller's
  // view need not outlast the wait.
  const auto answer = on_main_text(
      [target = std::string(url)]() -> std::optional<std::string> { return launch_in_front(target) ? "yes" : "no"; },
      kFrontLimit);
  const bool opened = answer == "yes";
  log_opened(opened, url);
  return opened;
}

boost::asio::awaitable<bool> open_url_in_front_async(std::string url) {
  // The lambda takes its own copy, since url is still needed for the log line after the launch has
  // been moved away.
  auto launch = [url] { return launch_in_front(url); };
  const std::optional<bool> answer = co_await base::within(kFrontLimit, shell::on_main_async(std::move(launch)));
  const bool opened = answer.value_or(false);
  log_opened(opened, url);
  co_return opened;
}

std::optional<std::string> browser_activation_token() {
  return on_main_text([]() -> std::optional<std::string> {
    shell::expect_main_thread();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    shell::GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(display));
    // The default handler of https links stands for the browser; with none installed the pointer
    // is null and no id is asked for.
    shell::GObjectPtr<GAppInfo> browser(g_app_info_get_default_for_type("x-scheme-handler/https", FALSE));
    if (!context || !browser) return std::nullopt;
    shell::GCharPtr id(g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context.get()), browser.get(),
                                                                  nullptr));
    if (!id) return std::nullopt;
    return std::string(id.get());
  });
}

}  // namespace td::webview
