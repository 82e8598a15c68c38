/*
 * Serves two POST routes: one files a problem report, the other stores what the web view says
 * about its graphics. Both handlers read the JSON body first, hand the slow work to the blocking
 * pool and answer once it has finished.
 */
#include <cstdlib>

#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry::report {
namespace {

using nlohmann::json;

// The contains test must come first, because operator[] on a const json must not be given a
// missing key. A value of another type, such as {"title": 5}, yields the fallback, while an empty
// string is kept.
std::string text_or(const json& body, const char* key, std::string fallback) {
  if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  return fallback;
}

// A report that could not be filed is still answered through ok_json, with "ok" false and the
// reason in "error", so callers must read the body.
boost::asio::awaitable<control::DispatchResult> post_report_problem(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const char* version = std::getenv("TD_APP_VERSION");
  // A version that is not UTF-8 would make the report's JSON unwritable; it counts as unset.
  auto file = [title = text_or(*body, "title", ""), note = text_or(*body, "note", ""),
               context = text_or(*body, "context", "app"), app = text_or(*body, "app", ""),
               version = std::string(version != nullptr && base::is_valid_utf8(version) ? version : "unknown"),
               port = base::PortConfig::load().control] {
    // The six-argument function of the outer namespace is meant here, not the report namespace's
    // own one, which also takes a clock.
    return telemetry::file_problem_report(title, note, context, app, version, port);
  };
  auto filed = co_await base::post_blocking("problem-report", std::move(file));
  if (filed) co_return control::ok_json(*filed);
  co_return control::ok_json(json{
      {"ok", false},
      {"error", filed.error()},
      {"_hints",
       {{"note", "The report is filed as the signed-in user with the desktop session token; 'not signed in' means "
                 "sign in first (the setup card offers it). Nothing is ever sent anonymously."},
        {"related", {"/logs/tail", "/diagnostics/all"}}}}});
}

boost::asio::awaitable<control::DispatchResult> post_webview_gpu(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string renderer(base::trim(text_or(*body, "webgl_renderer", "")));
  // Anything but a JSON boolean counts as false, so "webgpu": "true" stores false.
  const bool webgpu = body->is_object() && body->contains("webgpu") && (*body)["webgpu"].is_boolean() &&
                      (*body)["webgpu"].get<bool>();
  auto store = [renderer, webgpu] { set_webview_gpu(renderer, webgpu); };
  co_await base::post_blocking("webview-gpu", std::move(store));
  base::log("[telemetry] webview renders with '{}', webgpu={}", renderer, webgpu ? "true" : "false");
  co_return control::ok_json(json{{"ok", true}});
}

}  // namespace

void install_report_routes() {
  control::install_route_handlers({{control::keys::kPostReportProblem, &post_report_problem},
                                   {control::keys::kPostTelemetryWebviewGpu, &post_webview_gpu}});
}

}  // namespace td::telemetry::report
