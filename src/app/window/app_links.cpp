/*
 * Passes addresses on to the shell page or to the desktop. A URL event is turned into a script at
 * once and evaluated in the "td" window after a short wait. A mail or phone link goes to the
 * default application when one is registered; otherwise the address is copied and a toast is
 * raised, both on a later idle turn of the main loop.
 */
#include "app/window/app_links.h"

#include <gio/gio.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app/window/scripts.h"
#include "app/window/url_policy.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/clipboard.h"
#include "shell/gobject_ptr.h"
#include "shell/main_loop.h"
#include "shell/script_call.h"

namespace td::app {

namespace {

// Takes the handle and the script by value because the coroutine outlives the call that started
// it; the clock is a reference and must outlive the wait.
boost::asio::awaitable<void> send_url_event(shell::AppHandle app, std::string script, base::Clock& clock) {
  co_await clock.sleep_for(std::chrono::milliseconds(200));
  app->eval("td", script, [](shell::AppShell::EvalResult) {});
}

}  // namespace

void dispatch_url_event(const shell::AppHandle& app, std::string url, std::string trigger, bool shift_held,
                        base::Clock& clock) {
  const nlohmann::json detail = {{"shiftHeld", shift_held}, {"trigger", std::move(trigger)}, {"url", std::move(url)}};
  const std::string name = shift_held ? "tessaren-open-url-force" : "tessaren-open-url";
  std::string script = shell::script_call(page_event_script(), {{"name", name}, {"detail", detail}});
  // Sent a moment later, once the window request that led here has been answered; a task on the
  // shared pool, not a thread of its own, since no thread serves as a timer.
  base::spawn_task("url-event", send_url_event(app, std::move(script), clock));
}

namespace {

struct ClipboardJob {
  shell::AppHandle app;
  std::string scheme;
  std::string address;
};

// A failed copy still raises the toast, which then shows the address so that the user can copy it
// by hand.
void copy_and_toast(const ClipboardJob& job) {
  const bool copied = shell::copy_text_to_clipboard(job.address);
  const std::string label = job.scheme == "mailto" ? "mail" : "phone or messaging";
  const std::string message =
      copied ? fmt::format("No {0} app on this computer handles {1}: links, so {2} is copied to your clipboard. Set a "
                           "default {0} app in your desktop's settings to open these links directly.",
                           label, job.scheme, job.address)
             : fmt::format("No {0} app on this computer handles {1}: links. The address is {2}. Set a default {0} app "
                           "in your desktop's settings to open these links directly.",
                           label, job.scheme, job.address);
  base::log("[link] {} address {} (copied={})", job.scheme, job.address, copied);
  job.app->emit("td-toast", {{"message", message}, {"type", "warning"}});
}

}  // namespace

void linux_open_app_link(const shell::AppHandle& app, std::string_view link, std::string_view scheme) {
  // GLib needs null-terminated strings, which a string_view does not promise.
  const std::string scheme_text(scheme);
  const std::string link_text(link);
  if (const shell::GObjectPtr<GAppInfo> handler{g_app_info_get_default_for_uri_scheme(scheme_text.c_str())}) {
    const char* name = g_app_info_get_name(handler.get());
    shell::GErrorOut error;
    // A launch that fails is logged and ends here; the clipboard is the way out just for a scheme
    // with no handler.
    const bool opened = g_app_info_launch_default_for_uri(link_text.c_str(), nullptr, error.out());
    base::log("[link] {} link -> {} ({})", scheme_text, name ? name : "", opened ? "opened" : "failed");
    return;
  }
  const std::string address = app_link_address(link);
  base::log("[link] {0} link: no app on this computer handles {0}:; copied {1}", scheme_text,
            nlohmann::json(address).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The job owns copies of its texts, since the views passed in may be gone by the time the loop
  // is idle.
  shell::when_idle([job = ClipboardJob{app, scheme_text, address}] { copy_and_toast(job); });
}

}  // namespace td::app
