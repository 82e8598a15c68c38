#include "webview/webview_setup.h"

#include <webkit2/webkit2.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "shell/origins.h"
#include "webview/frame_bus.h"
#include "webview/main_webview.h"

namespace td::webview {
namespace {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  if (permission_allowed(url, base::get_runtime_ports().code_server)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
    base::log("[webkit] permission request denied for {}", shell::origin_of(url).value_or("an unknown origin"));
  }
  return TRUE;
}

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
  if (shell::is_shell_page_origin(*origin)) return true;
  if (shell::Shell::instance().is_trusted_origin(*origin)) return true;
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    for (std::string_view scheme : {"http", "https"}) {
      if (*origin == fmt::format("{}://{}:{}", scheme, host, code_server_port)) return true;
    }
  }
  return false;
}

void apply(shell::Window& window) {
  if (window.webview_label() == "td") set_main_webview(shell::Shell::instance().window(window.label()));
  WebKitWebView* view = window.web_view();
  if (!view) return;
  attach(view);
  if (WebKitWebContext* context = webkit_web_view_get_context(view)) {
    if (webkit_web_context_get_cache_model(context) != WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER) {
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }
  }
  if (const char* console = std::getenv("TESSAREN_WEBKIT_CONSOLE"); console && std::string_view(console) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), g_strdup(window.webview_label().c_str()),
                        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
}

shell::Plugin full_permissions_plugin() {
  return shell::Plugin{"full-permissions", [](shell::Window& window) { apply(window); }};
}

}  // namespace td::webview
