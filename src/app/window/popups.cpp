#include "app/window/popups.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include <boost/asio/post.hpp>

#include "app/window/app_links.h"
#include "app/window/url_policy.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace td::app {

namespace {

std::atomic<std::uint64_t>& popup_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

// Closing goes through the shared run time, which posts the request back to the event loop:
// the handler that asks for it returns first.
void close_later(const shell::AppHandle& app, std::string label) {
  base::spawn_task("popup-close", [app, label = std::move(label)]() -> boost::asio::awaitable<void> {
    (void)co_await app->close_window_async(label);
  });
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  const std::string text = title;
  if (base::trim(text).empty()) return;
  auto* label = static_cast<std::string*>(data);
  if (auto window = shell::Shell::instance().window(*label)) window->set_title(text);
}

gboolean on_close_requested(WebKitWebView*, gpointer data) {
  base::log("[popup] window.close() requested, closing {}", *static_cast<std::string*>(data));
  return FALSE;  // the shell then closes the window
}

void free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

}  // namespace

std::size_t granted_popups() {
  std::size_t count = 0;
  for (const auto& label : shell::Shell::instance().window_labels()) count += label.starts_with(kPopupLabelPrefix);
  return count;
}

std::shared_ptr<shell::WindowOptions> build_granted_popup(const shell::AppHandle& app,
                                                          const shell::NewWindowRequest& request) {
  auto options = std::make_shared<shell::WindowOptions>();
  options->label = fmt::format("{}{}", kPopupLabelPrefix, popup_seq().fetch_add(1));
  options->url = "about:blank";
  options->title = "Tessaren";
  options->inner_size = request.size.value_or(shell::Size{1200, 850});
  options->resizable = true;
  options->center = !request.position;
  auto shown_a_page = std::make_shared<std::atomic<bool>>(false);
  options->on_navigation = [app, label = options->label, shown_a_page](std::string_view url) {
    base::log("[popup-nav] {}", base::utf8_prefix(url, 200));
    const PopupNavDecision decision = popup_nav_decision(url, shown_a_page->load());
    if (decision.stay) {
      if (!url.starts_with("about:")) shown_a_page->store(true);
      return true;
    }
    if (decision.send_out) {
      dispatch_url_event(app, std::string(url), "popup_external", false);
      if (decision.close_popup) {
        base::log("[popup] {} carried an outside link only, closing it", label);
        close_later(app, label);
      }
    }
    return false;
  };
  options->on_new_window = [app](const shell::NewWindowRequest& child) {
    if (popup_child_goes_out(child.url)) dispatch_url_event(app, child.url, "popup_child_external", false);
    return shell::NewWindowDecision{};
  };
  return options;
}

void finish_granted_popup(const std::string& label) {
  auto window = shell::Shell::instance().window(label);
  if (!window || !window->web_view()) return;
  const GdkRGBA background{0x12 / 255.0, 0x18 / 255.0, 0x1F / 255.0, 1.0};
  webkit_web_view_set_background_color(window->web_view(), &background);
  // The deprecated call is the GTK 3 way to paint a window's own background.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_background_color(GTK_WIDGET(window->gtk_window()), GTK_STATE_FLAG_NORMAL, &background);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect_data(window->web_view(), "notify::title", G_CALLBACK(on_title_changed), new std::string(label),
                        free_label, GConnectFlags(0));
  g_signal_connect_data(window->web_view(), "close", G_CALLBACK(on_close_requested), new std::string(label),
                        free_label, GConnectFlags(0));
}

}  // namespace td::app
