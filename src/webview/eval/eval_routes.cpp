#include "webview/eval/eval_routes.h"

#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/async_answer.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "net/http_client.h"
#include "shell/app_shell.h"
#include "shell/script_call.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/frame_eval.h"
#include "webview/eval/iframe_eval.h"
#include "webview/eval/scripts.h"

namespace td::webview {

namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> whole_number(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

using IframeOutcome = std::expected<IframeEvalResult, std::string>;

json missing_js() { return {{"error", "missing 'js' field"}}; }

// The debugging port's target list, fetched on the blocking pool.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_targets(const base::PortConfig& ports,
                                                                               std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/json", ports.loopback_host(), ports.cdp);
  request.timeout = limit;
  request.connect_timeout = std::min(limit, request.connect_timeout);
  auto fetch = [request]() -> std::expected<std::string, std::string> {
    auto answer = net::fetch(request);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->body);
  };
  co_return co_await base::post_blocking("cdp target list", std::move(fetch));
}

json parse_array(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  return parsed.is_array() ? parsed : json::array();
}

// The debugging target list for the discovery answer; a failure counts as an empty list.
boost::asio::awaitable<json> cdp_target_list(const base::PortConfig& ports) {
  auto body = co_await fetch_targets(ports, std::chrono::seconds(5));
  co_return body ? parse_array(*body) : json::array();
}

const json& eval_in_hints() {
  static const json hints = {
      {"note",
       "Universal eval: inject JS into any TD surface. target = friendly name (shell|workbench|wiki|claude), "
       "url-substring, or target id. Omit target/js to list surfaces. frame = url-substring or index to descend into "
       "a nested context. Connects directly to the target's CDP socket so it works in dev AND release."},
      {"examples",
       json::array({{{"target", "shell"}, {"js", "document.querySelector('nav').prepend(myMeterEl)"}},
                    {{"target", "workbench"}, {"frame", 0}, {"js", "document.title"}}})},
      {"related", {"/targets", "/cdp-eval", "/iframe-eval", "/devtools"}},
  };
  return hints;
}

// The three evaluation routes are bound to the owner made in entry/.
boost::asio::awaitable<DispatchResult> post_eval(EvalRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto js = text_member(*body, "js");
  if (!js || js->empty()) co_return ok_json(missing_js());
  base::log("[eval] {} chars: {}", js->size(), base::utf8_prefix(*js, 200));
  auto outcome = co_await frame_bus_eval_in_target(routes.frames, base::get_runtime_ports(), "shell", std::nullopt,
                                                   std::nullopt, std::nullopt, *js);
  if (!outcome) co_return ok_json({{"ok", false}, {"error", outcome.error()}, {"via", "frame-bus"}});
  co_return ok_json({
      {"ok", true},
      {"value", outcome->value},
      {"via", "frame-bus"},
      {"target_url", outcome->frame},
      {"_hints",
       {{"note",
         "Linux: evaluated through Tessaren's frame bus in an isolated world. DOM reads work; page JS globals are not "
         "visible. For other frames use POST /cdp-eval {target, frame}."}}},
  });
}

boost::asio::awaitable<DispatchResult> post_eval_in(EvalRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string target(base::trim(text_member(*body, "target").value_or("")));
  const std::string js = text_member(*body, "js").value_or("");
  bool await_promise = true;
  if (body->is_object() && body->contains("awaitPromise") && (*body)["awaitPromise"] == json(false)) {
    await_promise = false;
  }
  std::optional<std::string> filter = text_member(*body, "frame");
  std::optional<std::size_t> index;
  if (auto n = whole_number(*body, "frame")) index = static_cast<std::size_t>(*n);
  std::optional<std::string> find = text_member(*body, "find");
  const base::PortConfig ports = base::get_runtime_ports();

  if (target.empty() || js.empty()) {
    json targets = summarize_targets(co_await cdp_target_list(ports), ports);
    co_return ok_json({{"ok", false},
                       {"needsTarget", true},
                       {"error", target.empty() ? "no 'target' given" : "no 'js' given"},
                       {"targets", std::move(targets)},
                       {"_hints", eval_in_hints()}});
  }
  auto outcome = co_await cdp_eval_in_target(routes.frames, ports, target, filter, index, find, js, await_promise);
  if (!outcome) co_return ok_json({{"ok", false}, {"error", outcome.error()}});
  co_return ok_json({{"ok", true},
                     {"value", outcome->value},
                     {"target", outcome->frame},
                     {"contextId", outcome->ctx ? json(*outcome->ctx) : json(nullptr)},
                     {"frames", outcome->candidates},
                     {"_hints", eval_in_hints()}});
}

boost::asio::awaitable<DispatchResult> post_cdp_eval(EvalRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string target = text_member(*body, "target").value_or(fmt::format("localhost:{}", ports.code_server));
  const auto js = text_member(*body, "js");
  if (!js || js->empty()) co_return ok_json(missing_js());
  bool await_promise = false;
  if (body->is_object() && body->contains("awaitPromise") && (*body)["awaitPromise"].is_boolean()) {
    await_promise = (*body)["awaitPromise"].get<bool>();
  }
  auto outcome = co_await cdp_eval_in_target(routes.frames, ports, target, std::nullopt, std::nullopt, std::nullopt, *js,
                                             await_promise);
  if (!outcome) co_return ok_json({{"error", outcome.error()}});
  co_return ok_json({{"ok", true},
                     {"value", outcome->value},
                     {"target", outcome->frame},
                     {"_hints",
                      {{"note",
                        "Alias of /eval-in (target defaults to workbench). Prefer /eval-in for new code, it supports "
                        "friendly target names, frame descent, and discovery."},
                       {"related", {"/eval-in", "/targets", "/iframe-eval"}}}}});
}


boost::asio::awaitable<DispatchResult> post_iframe_eval(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto js = text_member(*body, "js");
  if (!js || js->empty()) co_return ok_json(missing_js());
  const std::size_t index = static_cast<std::size_t>(whole_number(*body, "contextIndex").value_or(0));
  const bool quiet = body->is_object() && body->contains("quiet") && (*body)["quiet"] == json(true);
  if (!quiet) base::log("[iframe-eval] ctx={} js={}", index, base::utf8_prefix(*js, 100));

  // The task runs to its end on its own even when the answer stops waiting for it.
  const base::PortConfig ports = base::get_runtime_ports();
  auto start = [ports, js = *js, index](base::Answer<IframeOutcome> answer) {
    base::spawn_task("iframe-eval", [ports, js, index, answer]() -> boost::asio::awaitable<void> {
      answer(co_await cdp_iframe_eval(ports.loopback_host(), ports.cdp, ports.code_server, js, index));
    });
  };
  std::optional<IframeOutcome> finished;
  try {
    finished = co_await base::within(std::chrono::seconds(10), base::await_answer<IframeOutcome>(start));
  } catch (const std::exception& e) {
    co_return ok_json({{"error", std::string("task panicked: ") + e.what()}});
  }
  if (!finished) co_return ok_json({{"error", "iframe-eval timed out after 10s"}});
  const auto& outcome = *finished;
  if (!outcome) co_return ok_json({{"error", outcome.error()}});
  co_return ok_json({{"ok", true},
                     {"value", outcome->value},
                     {"contextId", outcome->context_id},
                     {"raw", outcome->reply},
                     {"contexts", outcome->labels},
                     {"_hints",
                      {{"note",
                        "Evaluates JS inside the VS Code extension iframe via CDP. Use 'contextIndex' to target a "
                        "specific execution context (0 = code-server, higher = webview panels). Supports "
                        "awaitPromise."},
                       {"related", {"/cdp-eval", "/eval", "/targets", "/claude/send"}}}}});
}

boost::asio::awaitable<DispatchResult> get_targets(RouteCall&) {
  const base::PortConfig ports = base::get_runtime_ports();
  auto body = co_await fetch_targets(ports, std::chrono::seconds(30));
  if (!body) co_return ok_json({{"error", "CDP not available: " + body.error()}});
  co_return ok_json(
      {{"ok", true},
       {"targets", summarize_targets(parse_array(*body), ports)},
       {"cdp_port", ports.cdp},
       {"_hints",
        {{"note",
          "Injectable TD surfaces. Each has a 'friendly' alias (shell|workbench|wiki|webview) you can pass to POST "
          "/eval-in as 'target' (handles the dev/release URL split for you), or use the raw url/id. webview targets "
          "(e.g. Claude chat) appear only when that panel is open."},
         {"related", {"/eval-in", "/cdp-eval", "/devtools", "/cdp-info"}}}}});
}

boost::asio::awaitable<DispatchResult> post_query(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string script = query_script(text_member(*body, "selector").value_or(""));
  bool has_main = false;
  if (call.app) {
    for (const auto& label : co_await call.app->window_labels_async()) has_main = has_main || label == "td";
  }
  if (!has_main) co_return ok_json({{"error", "no main window"}});
  call.app->eval("td", script, [](shell::AppShell::EvalResult) {});
  co_return ok_json({{"ok", true},
                     {"note", "result stored in window.__tdQueryResult"},
                     {"_hints",
                      {{"note",
                        "Queries DOM elements by CSS selector. Results are stored in window.__tdQueryResult: use POST "
                        "/eval to read them back."},
                       {"related", {"/eval", "/click", "/ai-cursor/click"}}}}});
}

}  // namespace

std::string query_script(const std::string& selector) {
  return shell::script_call(query_selector_script(), {{"selector", selector}});
}

void install_eval_routes(EvalRoutes& routes) {
  control::install_route_handlers({
      {control::keys::kPostEval, control::bind_route(&post_eval, routes)},
      {control::keys::kPostEvalIn, control::bind_route(&post_eval_in, routes)},
      {control::keys::kPostCdpEval, control::bind_route(&post_cdp_eval, routes)},
      {control::keys::kPostIframeEval, &post_iframe_eval},
      {control::keys::kGetTargets, &get_targets},
      {control::keys::kPostQuery, &post_query},
  });
}

}  // namespace td::webview
