// The browser picker's memory of where each domain's links open, which the main window's page
// keeps: read and changed through a page script in the application's own page.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/text.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "control_ui/scripts.h"
#include "control_ui/ui_routes.h"
#include "shell/script_call.h"
#include "webview/eval/context_eval.h"

namespace td::control::ui {
namespace {

using nlohmann::json;

// The page's answer parsed, or none when the evaluation failed or gave no JSON text.
boost::asio::awaitable<std::optional<json>> run_prefs(const RoutingPrefRoutes& routes, json call) {
  const std::string script = shell::script_call(routing_prefs_script(), call);
  auto outcome = co_await webview::cdp_eval_in_target(routes.frames, base::get_runtime_ports(), "shell", std::nullopt,
                                                      std::nullopt, std::nullopt, script, false);
  if (!outcome || !outcome->value.is_string()) co_return std::nullopt;
  co_return readers::json_of_text(outcome->value.get<std::string>());
}

boost::asio::awaitable<DispatchResult> page_answer(const RoutingPrefRoutes& routes, json call) {
  auto answer = co_await run_prefs(routes, std::move(call));
  if (!answer) co_return ok_json({{"error", "eval failed"}, {"ok", false}});
  co_return ok_json(*answer);
}

boost::asio::awaitable<DispatchResult> get_prefs(const RoutingPrefRoutes& routes, RouteCall&) {
  json get{{"op", "get"}};
  auto prefs = co_await run_prefs(routes, std::move(get));
  co_return ok_json({
      {"_hints",
       {{"note",
         "Per-domain URL-routing policy (the Browser Picker's memory). prefs.domains[<host>] = {destination, label}. "
         "`destination` is an ID: internal 'tessaren-tab'|'webview-window'|'vrix-window', or native "
         "'browser:<browser>:<dir>' (e.g. 'browser:edge:Default'): the profileDir is ENCODED in the native id (get "
         "valid native ids from GET /browser-profiles). PUT to set, DELETE /browser-picker/prefs/<host> to forget "
         "one, DELETE /browser-picker/prefs to clear all. NOTE: 'fresh' is per-OPEN (use /open-url {fresh:…}), not "
         "stored here."},
        {"related", {"/browser-profiles", "/open-url", "/open-in-profile"}}}},
      {"ok", true},
      {"prefs", prefs ? *prefs : json{{"domains", json::object()}}},
  });
}

std::string trimmed_member(const json& body, std::string_view name) {
  const json* value = readers::member(body, name);
  return value && value->is_string() ? std::string(base::trim_white_space(value->get<std::string>())) : std::string();
}

boost::asio::awaitable<DispatchResult> put_prefs(const RoutingPrefRoutes& routes, RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const std::string domain = trimmed_member(*read, "domain");
  const std::string destination = trimmed_member(*read, "destination");
  const json* label = readers::member(*read, "label");
  if (domain.empty() || destination.empty()) {
    co_return ok_json({
        {"_hints",
         {{"note",
           "destination = 'tessaren-tab'|'webview-window'|'vrix-window' or 'browser:<browser>:<dir>' (see GET "
           "/browser-profiles)."}}},
        {"error", "domain and destination are required"},
        {"ok", false},
    });
  }
  json set{{"op", "set"},
           {"domain", domain},
           {"destination", destination},
           {"label", label && label->is_string() ? label->get<std::string>() : ""}};
  co_return co_await page_answer(routes, std::move(set));
}

boost::asio::awaitable<DispatchResult> delete_prefs(const RoutingPrefRoutes& routes, RouteCall&) {
  json clear{{"op", "clear"}};
  co_return co_await page_answer(routes, std::move(clear));
}

boost::asio::awaitable<DispatchResult> delete_domain(const RoutingPrefRoutes& routes, RouteCall& call) {
  if (call.rest.empty()) co_return ok_json({{"error", "no domain in path"}, {"ok", false}});
  json remove{{"op", "remove"}, {"domain", std::string(call.rest)}};
  co_return co_await page_answer(routes, std::move(remove));
}

}  // namespace

void install_routing_pref_routes(const RoutingPrefRoutes& routes) {
  install_route_handlers({{keys::kGetBrowserPickerPrefs, bind_route(&get_prefs, routes)},
                          {keys::kPutBrowserPickerPrefs, bind_route(&put_prefs, routes)},
                          {keys::kDeleteBrowserPickerPrefs, bind_route(&delete_prefs, routes)},
                          {keys::kDeleteBrowserPickerPrefsDomain, bind_route(&delete_domain, routes)}});
}

}  // namespace td::control::ui
