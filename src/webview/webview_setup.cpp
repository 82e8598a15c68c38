/*
 * Sets up a web view when the shell hands over its window, and then answers that view's permission
 * requests and script dialogs. The plugin's hook runs apply, which records and watches the main
 * view, attaches the frame bus, the resize edges and the frame-origin watch, and connects the
 * signal handlers last. On a permission request the handler gathers the page's address and the
 * origins of its frames into a PermissionAsk, permission_refusal judges them through
 * permission_allowed, and the handler denies or allows by that answer.
 */
#include "webview/webview_setup.h"

#include <webkit2/webkit2.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "net/loopback_listen.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "webview/frames/frame_bus.h"
#include "webview/frames/frame_origins.h"
#include "webview/supervision/supervision.h"
#include "webview/window/main_webview.h"
#include "webview/window/resize_edges.h"

namespace td::webview {
namespace {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  PermissionAsk ask;
  ask.page_url = uri ? uri : "";
  ask.frame_origins = subframe_origins(view);
  // The two domains are set for storage access alone, and permission_refusal tells the kinds of
  // request apart by whether asking_domain holds a value.
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    auto* access = WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request);
    const char* asking = webkit_website_data_access_permission_request_get_requesting_domain(access);
    const char* current = webkit_website_data_access_permission_request_get_current_domain(access);
    // A null domain becomes an empty string, not an unset value, so the request is still judged as
    // storage access and refused as coming from an unknown site.
    ask.asking_domain = asking ? asking : "";
    ask.current_domain = current ? current : "";
  }
  if (auto refusal = permission_refusal(ask, base::get_runtime_ports().code_server)) {
    webkit_permission_request_deny(request);
    base::log("[webkit] permission request denied for {}", *refusal);
  } else {
    webkit_permission_request_allow(request);
  }
  // TRUE tells WebKit that the request has been answered; its default handling, which denies, does
  // not run.
  return TRUE;
}

// FALSE leaves alerts, confirms and prompts to WebKit's own dialogs; just the before-unload
// question is answered here.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer label) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  base::log("[webkit] beforeunload in webview '{}': leaving (auto-confirmed)", static_cast<const char*>(label));
  return TRUE;
}

}  // namespace

bool permission_allowed(std::string_view page_url, std::uint16_t code_server_port) {
  const auto origin = shell::origin_of(page_url);
  if (!origin) return false;
  if (*origin == shell::kAppOrigin) return true;
  // The page host over http(s) is whatever listens on port 80 or 443 of this computer.
  if (shell::is_shell_page_origin(*origin)) return false;
  // This comes after the refusal above, so a shell page origin over http(s) stays refused even if
  // it is also a trusted origin.
  if (shell::Shell::instance().is_trusted_origin(*origin)) return true;
  // The editor's origin only while this process holds its name on the port (the editor's front):
  // whoever else listens there would otherwise get the camera and microphone.
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    for (std::string_view scheme : {"http", "https"}) {
      if (*origin == fmt::format("{}://{}:{}", scheme, host, code_server_port)) return net::own_loopback_url(*origin);
    }
  }
  return false;
}

std::optional<std::string> permission_refusal(const PermissionAsk& ask, std::uint16_t code_server_port) {
  const std::string page = shell::origin_of(ask.page_url).value_or("an unknown origin");
  if (!permission_allowed(ask.page_url, code_server_port)) return page;
  if (ask.asking_domain) {
    // Emptiness is tested first because two empty domains would compare equal and pass as the
    // page's own site.
    if (ask.asking_domain->empty() || ask.asking_domain != ask.current_domain) {
      return fmt::format("{}: storage access asked by {}", page, ask.asking_domain->empty() ? "an unknown site" : *ask.asking_domain);
    }
    // Storage access names the site that asks, so the other frames of the page have no say and the
    // loop below is skipped.
    return std::nullopt;
  }
  // The request may come from any frame of the page: one of an origin we would not admit makes
  // the page's own request indistinguishable from that frame's.
  for (const std::string& origin : ask.frame_origins) {
    if (!permission_allowed(origin, code_server_port)) {
      return fmt::format("{}: the page holds a frame of {}", page, origin == "null" ? "an opaque origin" : origin);
    }
  }
  return std::nullopt;
}

void apply(shell::Window& window, FrameBusHost& bus, const base::Clock& clock) {
  shell::expect_main_thread();
  WebKitWebView* view = window.web_view();
  if (window.webview_label() == "td") {
    auto main = shell::Shell::instance().window(window.label());
    // True comes back just when this window was newly recorded, which keeps the termination signal
    // from being connected again for a window already in the slot.
    if (set_main_webview(main)) watch_main_web_process(main);
    // The title bar's microphone and recorder: the page asks, and the permission rule below
    // answers (our own pages only, never one that holds a foreign frame).
    if (view) webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
  }
  if (!view) return;
  bus.attach(view);
  attach_resize_edges(view, clock);
  watch_frame_origins(view);
  if (WebKitWebContext* context = webkit_web_view_get_context(view)) {
    // The cache model belongs to the context, which several views can share, so it is written just
    // when it differs.
    if (webkit_web_context_get_cache_model(context) != WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER) {
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }
  }
  if (const char* console = std::getenv("TESSAREN_WEBKIT_CONSOLE"); console && std::string_view(console) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  apply_permission_rule(view);
  // The handler runs long after this call, so it gets its own copy of the label, which the
  // closure's notifier frees when the signal connection goes away.
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), g_strdup(window.webview_label().c_str()),
                        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
}

void apply_permission_rule(WebKitWebView* view) {
  shell::expect_main_thread();
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

shell::Plugin full_permissions_plugin(FrameBusHost& bus, const base::Clock& clock) {
  return shell::Plugin{"full-permissions", [&bus, &clock](shell::Window& window) { apply(window, bus, clock); }};
}

}  // namespace td::webview
