/*
 * Adds page scripts that work without a desktop handler to a content manager, for all frames. The
 * window.open shim goes into the page's own world and also runs at once in the loaded document;
 * the agent panel scripts go into the frame-bus world and wait for later documents.
 */
#include "webview/frames/injected_scripts.h"

#include <webkit2/webkit2.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "shell/main_thread.h"
#include "shell/script_call.h"
#include "webview/frames/frame_world.h"
#include "webview/frames/scripts.h"

namespace td::webview {

namespace {

// A null world selects the page's own world. The manager keeps its own reference to the script, so
// the local one is dropped.
void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script = world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                      when, world, nullptr, nullptr)
                                   : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                            when, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void add_open_blank_shim(WebKitWebView* view, WebKitUserContentManager* manager) {
  shell::expect_main_thread();
  const std::string source = shell::script_call(open_blank_shim_script(), nlohmann::json::object());
  // Isolated worlds have their own JavaScript globals, so a replaced function is seen by the
  // page's scripts just in the page's world. Document start puts it there before they run.
  add_script(manager, source, nullptr, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  webkit_web_view_evaluate_javascript(view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void add_agent_panel_scripts(WebKitUserContentManager* manager) {
  shell::expect_main_thread();
  const std::string world(kFrameBusWorld);
  for (std::string_view script : {agy_notice_script(), agy_promo_script()}) {
    add_script(manager, shell::script_call(script, nlohmann::json::object()), world.c_str(),
               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  }
  // The port is written into the script's text here, so a later change of the configuration does
  // not reach a script already added.
  const auto ports = base::PortConfig::load();
  add_script(manager, shell::script_call(compose_bridge_script(), {{"port", ports.code_server}}), world.c_str(),
             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
}

}  // namespace td::webview
