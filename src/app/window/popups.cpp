/*
 * Builds the options of a granted popup and, once its window exists, sets its background and hooks
 * up its title. The label made in build_granted_popup ties the steps together: the navigation
 * handler closes by it, finish_granted_popup finds the window by it and granted_popups counts by
 * its prefix. A navigation either stays in the popup or is refused, and a refused address may go
 * out as a URL event instead.
 */
#include "app/window/popups.h"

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
  // Popup labels must be unique across the whole process.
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

void on_title_changed(const std::string& label, std::string_view title) {
  const std::string text(title);
  // A blank title leaves the old one in place; other titles are set untrimmed, as the trim only
  // serves this test.
  if (base::trim(text).empty()) return;
  if (auto window = shell::Shell::instance().window(label)) window->set_title(text);
}

}  // namespace

std::size_t granted_popups() {
  std::size_t count = 0;
  for (const auto& label : shell::Shell::instance().window_labels()) count += label.starts_with(kPopupLabelPrefix);
  return count;
}

std::shared_ptr<shell::WindowOptions> build_granted_popup(const shell::AppHandle& app,
                                                          const shell::NewWindowRequest& request, base::Clock& clock) {
  auto options = std::make_shared<shell::WindowOptions>();
  // fetch_add returns the value before the increment, so the first labels are td-popup-0 and
  // td-popup-1.
  options->label = fmt::format("{}{}", kPopupLabelPrefix, popup_seq().fetch_add(1));
  options->url = "about:blank";
  options->title = "Tessaren";
  options->inner_size = request.size.value_or(shell::Size{1200, 850});
  options->resizable = true;
  options->center = !request.position;
  // Held by shared_ptr so that copies of the handler below keep seeing one and the same flag.
  auto shown_a_page = std::make_shared<std::atomic<bool>>(false);
  options->on_navigation = [app, label = options->label, shown_a_page, &clock](std::string_view url) {
    base::log("[popup-nav] {}", base::utf8_prefix(url, 200));
    const PopupNavDecision decision = popup_nav_decision(url, shown_a_page->load());
    if (decision.stay) {
      // An about: page does not set the flag, so a popup going from about:blank straight to an
      // outside link is still judged as having shown no page.
      if (!url.starts_with("about:")) shown_a_page->store(true);
      return true;
    }
    if (decision.send_out) {
      dispatch_url_event(app, std::string(url), "popup_external", false, clock);
      if (decision.close_popup) {
        base::log("[popup] {} carried an outside link only, closing it", label);
        close_later(app, label);
      }
    }
    return false;
  };
  options->on_new_window = [app, &clock](const shell::NewWindowRequest& child) {
    if (popup_child_goes_out(child.url)) dispatch_url_event(app, child.url, "popup_child_external", false, clock);
    return shell::NewWindowDecision{};
  };
  return options;
}

void finish_granted_popup(const std::string& label) {
  shell::expect_main_thread();
  auto window = shell::Shell::instance().window(label);
  if (!window || !window->has_web_view()) return;
  // Dividing by 255.0 keeps the fraction: 0x12 is 18 and gives about 0.07, where integer division
  // would give 0.
  window->set_background(shell::Color{0x12 / 255.0, 0x18 / 255.0, 0x1F / 255.0, 1.0});
  window->on_page_title([label](std::string_view title) { on_title_changed(label, title); });
  // The shell then closes the window.
  window->on_page_close([label] { base::log("[popup] window.close() requested, closing {}", label); });
}

}  // namespace td::app
