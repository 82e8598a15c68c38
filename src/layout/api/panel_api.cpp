/*
 * Turns panel requests into events broadcast to the editor page and, for a posted message, waits
 * for the page's report. handle_panel_api parses the body, then chooses by prefix and method. A
 * control command is answered as soon as it is broadcast, without word of what the page did with
 * it. A posted message registers a bridge key, sends that key inside the event and suspends; the
 * page's PUT carries the report back, and the report's status word decides the HTTP status.
 */
#include <cmath>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "layout/api/api_answers.h"
#include "layout/api/bridges.h"
#include "layout/layout.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/live_state.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/tab_lookup.h"

// The panel API under "/api/panels/webview/" and "/api/panels/sandbox/": control commands for a
// layout's panels, stamped and broadcast to the editor page; messages posted into a web-view
// panel's page as a bridged request the page reports back on; and that report. The rest of the
// path is never read: the body chooses the panel.

namespace td::layout {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kWebviewPrefix = "/api/panels/webview/";
constexpr std::string_view kSandboxPrefix = "/api/panels/sandbox/";
constexpr std::uint64_t kDefaultMessageTimeoutMs = 30'000;
constexpr std::uint64_t kLongestMessageTimeoutMs = 600'000;

bool is_text(const json& body, std::string_view name) {
  const json* value = member_of(body, name);
  return value && value->is_string();
}

// A name is looked up only when the body has neither a string tabId nor a string panelId, so an
// explicit id wins. A failed lookup is answered at once and nothing is broadcast.
ApiAnswer control_command(std::optional<json> body, std::string_view type,
                          const std::optional<std::string>& session) {
  if (!body) return invalid_body_answer();
  if (is_text(*body, "name") && !is_text(*body, "tabId") && !is_text(*body, "panelId")) {
    std::expected<json, LookupRefusal> match;
    {
      // The shared lock covers the lookup alone. The match comes out by value, so the broadcast
      // below does not hold up writers of the layout.
      WorkspaceState& state = workspace_state();
      std::shared_lock lock(state.lock);
      match = resolve_tab_name(state.layout, (*body)["name"].get_ref<const std::string&>());
    }
    if (!match) return json_answer(match.error().status, std::move(match.error().body));
    if (const json* tab_id = member_of(*match, "tabId"); tab_id && tab_id->is_string()) (*body)["tabId"] = *tab_id;
  }
  // A string key on a JSON array or number would throw, so only an object is stamped. The type
  // overwrites whatever the caller sent under that key.
  if (body->is_object()) {
    (*body)["type"] = type;
    if (session) (*body)["openedBySession"] = *session;
  }
  base::log("[workspace] Panel control: {}", type);
  broadcast_event(*body);
  return ok_answer({{"ok", true}});
}

// A reported "timeout" is still a 200, so callers must read the status word in the body. A
// missing, non-string or unknown word becomes 502.
unsigned status_of_report(const json& report) {
  const json* status = member_of(report, "status");
  if (!status || !status->is_string()) return 502;
  const std::string& word = status->get_ref<const std::string&>();
  if (word == "posted" || word == "replied" || word == "timeout") return 200;
  if (word == "no_frame") return 409;
  if (word == "not_found") return 404;
  if (word == "not_webview") return 400;
  return 502;
}

}  // namespace

asio::awaitable<ApiAnswer> webview_post_message(const json& body, BridgeTiming bridge) {
  const json* message = member_of(body, "message");
  if (!message || !message->is_object()) co_return bad_request_answer("Missing required field: message (object)");
  json await_reply = nullptr;
  if (const json* given = member_of(body, "awaitReply"); given && !given->is_null()) {
    if (!is_text(*given, "type")) co_return bad_request_answer("awaitReply must be an object with a string \"type\"");
    await_reply = *given;
  }
  std::uint64_t timeout_ms = kDefaultMessageTimeoutMs;
  if (const json* given = member_of(body, "timeoutMs"); given && !given->is_null()) {
    if (!given->is_number() || !(given->get<double>() > 0)) co_return bad_request_answer("timeoutMs must be a positive number");
    // Rounded up, so 0.2 waits 1 ms and not 0. The limit is compared as a double before the cast
    // because a value such as 1e30 does not fit 64 bits; it ends as 600000.
    const double wanted = std::ceil(given->get<double>());
    timeout_ms = wanted >= static_cast<double>(kLongestMessageTimeoutMs) ? kLongestMessageTimeoutMs
                                                                         : static_cast<std::uint64_t>(wanted);
  }
  json selector = json::object();
  for (const char* name : {"name", "panelId", "tabId"}) {
    if (is_text(body, name)) selector[name] = body[name];
  }
  // Selectors that are not strings were skipped above, so {"tabId": 7} alone is refused here.
  if (selector.empty()) co_return bad_request_answer("Missing tab selector: name, panelId or tabId");
  if (!has_browser_session()) co_return no_browser_session_409("webview postMessage");

  // Registered before the broadcast, so the key already has a receiver however quickly the page
  // answers.
  auto [key, receiver] = register_bridge();
  base::log("[workspace] webview postMessage -> {} (timeout {} ms)",
            selector.dump(-1, ' ', false, json::error_handler_t::replace), timeout_ms);
  broadcast_event({{"type", "webview_post_message"},
                   {"bridgeKey", key},
                   {"selector", selector},
                   {"message", *message},
                   {"awaitReply", await_reply},
                   {"timeoutMs", timeout_ms}});
  const std::string awaited =
      await_reply.is_null() ? std::string("the page to load") : await_reply["type"].get<std::string>();
  // Milliseconds rounded up to whole seconds, plus five, which lets the page report its own
  // timeout first: 30000 ms gives 35 and 1500 ms gives 7.
  auto outcome = co_await await_bridge(std::move(key), std::move(receiver), (timeout_ms + 5999) / 1000, bridge);
  if (!outcome) {
    co_return ok_answer({{"status", "timeout"},
                         {"phase", "browser"},
                         {"error", fmt::format("timeout waiting for {}: the editor did not report back. Is the "
                                               "Tessaren window still open?",
                                               awaited)}});
  }
  json report = std::move(*outcome);
  // An error text the page supplied is kept; only a bare timeout gets this one.
  if (const json* status = member_of(report, "status");
      status && status->is_string() && status->get_ref<const std::string&>() == "timeout" && !report.contains("error")) {
    report["error"] = fmt::format("timeout waiting for {}", awaited);
  }
  // Read before the report is moved: inside one call the order of the two arguments would be
  // unspecified.
  const unsigned status = status_of_report(report);
  co_return json_answer(status, std::move(report));
}

asio::awaitable<ApiAnswer> handle_panel_api(net::Request& request, std::string_view path, BridgeTiming bridge) {
  std::optional<json> body;
  // An unreadable, empty or unparsable body leaves `body` unset, and each route below decides what
  // that means.
  if (auto text = co_await request.read_body(); text && !text->empty()) {
    json parsed = parse_layout_json(*text);
    if (!parsed.is_discarded()) body = std::move(parsed);
  }
  const std::string& method = request.method;
  if (path.starts_with(kWebviewPrefix)) {
    if (method == "PUT") co_return complete_bridge_response(body);
    if (method == "PATCH") {
      if (body) {
        const json* action = member_of(*body, "action");
        if (action && action->is_string() && action->get_ref<const std::string&>() == "postMessage") {
          co_return co_await webview_post_message(*body, bridge);
        }
      }
      co_return control_command(std::move(body), "webview_control", caller_session(request.headers));
    }
  } else if (path.starts_with(kSandboxPrefix) && method == "PATCH") {
    co_return control_command(std::move(body), "sandbox_control", caller_session(request.headers));
  }
  co_return not_found_answer("Unknown panel endpoint");
}

}  // namespace td::layout
