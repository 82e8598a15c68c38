#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_form.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "shell/app_shell.h"
#include "windows/desk/desk.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/vscode_commands.h"

// The control API's routes of the main window's pane web views: the frame list, links the pane
// guard stopped, the workspace-port clash check, the panel web views' fullscreen reports and the
// API Explorer window.

namespace td::windows {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

std::string text_or(const json& body, std::string_view name, std::string fallback) {
  const json* value = control::readers::member(body, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

void emit(const RouteCall& call, std::string_view event, const json& payload) {
  if (call.app) call.app->emit(event, payload);
}

// The page-debugging target list: empty wherever nothing answers at the debugging port (always on
// this engine) or another account's listener holds it.
json debug_targets() {
  const base::PortConfig ports = base::get_runtime_ports();
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/json", ports.loopback_host(), ports.cdp);
  request.timeout = std::chrono::seconds(3);
  request.connect_timeout = std::chrono::seconds(3);
  request.follow_redirects = false;
  request.check_connection = net::loopback_distrust;
  auto answer = net::fetch(request);
  if (!answer) return json::array();
  json list = json::parse(answer->body, nullptr, false);
  return list.is_array() ? list : json::array();
}

bool web_page_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "about:", "blob:", "data:"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

boost::asio::awaitable<DispatchResult> get_frames(RouteCall&) {
  const json targets = co_await base::post_blocking("webview-frames", debug_targets);
  json frames = json::array();
  json off_web = json::array();
  std::vector<std::string> off_list;
  for (const json& target : targets) {
    if (!target.is_object()) continue;
    json frame = json::object();
    for (const char* key : {"type", "url", "title"}) {
      if (target.contains(key)) frame[key] = target[key];
    }
    frames.push_back(std::move(frame));
    const json* type = control::readers::member(target, "type");
    const json* url = control::readers::member(target, "url");
    if (type && type->is_string() && *type == "iframe" && url && url->is_string() &&
        !web_page_url(url->get_ref<const std::string&>())) {
      off_web.push_back(*url);
      off_list.push_back(url->get<std::string>());
    }
  }
  if (!off_list.empty()) base::log("[webview] a pane frame is off the web: {}", base::debug_form(off_list));
  co_return ok_json({{"ok", true},
                     {"frames", std::move(frames)},
                     {"off_web", std::move(off_web)},
                     {"_hints",
                      {{"note",
                        "Empty on Linux: WebKitGTK has no DevTools target list to read frames from. off_web would list "
                        "pane URLs whose scheme is not a web page (settings://, vscode://...)"},
                       {"related", {"/reload-vscode", "/eval-in"}}}}});
}

// Antigravity's settings command in the editor, through the editor extension.
bool open_antigravity_settings() {
  const auto port = workspace::velk_vscode_port();
  auto answer = workspace::editor_http("/command", {{"command", "antigravity.openSettings"}, {"args", json::array()}},
                                       std::chrono::seconds(20));
  const bool ok = answer && answer->status >= 200 && answer->status <= 299;
  base::log("[webview] settings:// -> antigravity.openSettings via velk-vscode :{} ok={}", port, ok);
  return ok;
}

boost::asio::awaitable<DispatchResult> post_link_intercepted(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string href = text_or(*body, "href", "");
  const std::string origin = text_or(*body, "origin", "");
  const std::string scheme = base::to_lower(std::string_view(href).substr(0, href.find(':')));
  base::log("[webview] link intercepted in {}: {} (scheme {})", origin, base::utf8_cut(href, 120), scheme);
  if (scheme == "settings") {
    const bool ok = co_await base::post_blocking("antigravity-settings", open_antigravity_settings);
    emit(call, "td-toast",
         ok ? json{{"type", "info"},
                   {"message",
                    "Antigravity's settings link points at its standalone app. Opened Antigravity settings here instead."}}
            : json{{"type", "warning"},
                   {"message",
                    "Antigravity's settings link points at its standalone app, and its settings command did not "
                    "answer. Open Antigravity settings from its side bar menu."}});
    co_return ok_json({{"ok", ok}, {"action", "antigravity.openSettings"}});
  }
  emit(call, "td-toast",
       {{"type", "warning"},
        {"message", fmt::format("A link to {} was ignored: {}:// is not a page this editor can show.",
                                base::utf8_cut(href, 60), scheme)}});
  co_return ok_json({{"ok", true}, {"action", "ignored"}, {"scheme", scheme}});
}

boost::asio::awaitable<DispatchResult> get_port_check(RouteCall& call) {
  const auto port = control::readers::port(control::readers::query_value(call.query, control::readers::kPort));
  if (!port || *port == 0) co_return ok_json({{"ok", false}, {"error", "port=<1-65535> is required"}});
  co_return ok_json({{"ok", true}, {"port", *port}, {"nat", false}, {"clash", false}});
}

boost::asio::awaitable<DispatchResult> post_panel_fullscreen(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string label = text_or(*body, "label", "");
  const json* on = control::readers::member(*body, "on");
  if (!label.empty()) emit(call, "panel-webview-fullscreen", {{"label", label}, {"on", on && on->is_boolean() && on->get<bool>()}});
  co_return ok_json({{"ok", true}});
}

boost::asio::awaitable<DispatchResult> post_api_explorer_open(RouteCall& call) {
  emit(call, "api-explorer-open", json::object());
  co_return ok_json({{"ok", true},
                     {"_hints",
                      {{"note",
                        "Opens (or foregrounds) the API Explorer window, the canonical dev surface: every TD endpoint "
                        "documented + runnable. Loads /api-explorer (own URL)."},
                       {"related", {"/_manifest", "/ui/actions"}}}}});
}

}  // namespace

void install_pane_routes() {
  control::install_route_handlers({
      {control::keys::kGetWebviewFrames, &get_frames},
      {control::keys::kPostWebviewLinkIntercepted, &post_link_intercepted},
      {control::keys::kGetWebviewPortCheck, &get_port_check},
      {control::keys::kPostPanelWebviewFullscreen, &post_panel_fullscreen},
      {control::keys::kPostApiExplorerOpen, &post_api_explorer_open},
  });
}

}  // namespace td::windows
