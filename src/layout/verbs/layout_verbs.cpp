/*
 * Serves the /workspace routes of the control API by calling the layout API over HTTP on the
 * proxy's port. The tab routes forward one request and add hints where the answer is a JSON
 * object. The verbs share layout_verb, which takes the verb from the path, fetches the tab list,
 * lets run_verb make the change and wraps the outcome in layout_api_answer. All calls go through
 * send, which moves the blocking fetch off the coroutine's thread. install_layout_routes publishes
 * the options that send reads, then registers the handlers.
 */
#include "layout/verbs/layout_verbs.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/percent_encoding.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/container_binding.h"
#include "control/dispatcher.h"
#include "core/layout/tree/layout_tree.h"
#include "layout/verbs/verb_helpers.h"
#include "net/http_client.h"

namespace td::layout {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using control::DispatchResult;
using control::RouteCall;

constexpr std::string_view kVerbNote =
    "The desktop twin of that velk-cli verb: same live layout. Covering, hiding or removing the VS Code pane is "
    "allowed but answered with a `vscode` warning and the call that undoes it.";

// The routes' handlers are plain functions: they reach what install_layout_routes was handed
// through here (the defaults before it is called).
std::atomic<const LayoutRoutes*>& installed_routes() {
  // The program has one set of layout routes, handed in once from entry/.
  static std::atomic<const LayoutRoutes*> routes{nullptr};
  return routes;
}
// Looked up for each call, so requests made before install_layout_routes use the default limit and
// later ones the installed limit.
std::chrono::milliseconds request_limit() {
  // Pairs with the release store in install_layout_routes: a thread that sees the pointer also
  // sees the finished object behind it.
  const LayoutRoutes* routes = installed_routes().load(std::memory_order_acquire);
  return routes ? routes->options().request_limit : LayoutRoutes::Options{}.request_limit;
}

// Without an answer, `error` says why the exchange failed. An answer may still carry an HTTP error
// status, which callers have to check themselves.
struct Fetched {
  std::optional<net::HttpResponse> answer;
  std::string error;
};

// Every call, the passthroughs' too, has the 20 s limit: a layout API that never answers must not
// hold the caller's request for good.
asio::awaitable<Fetched> send(std::string method, std::string url, std::optional<std::string> body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.protocols = "http";
  // A redirect comes back as the answer itself, which layout_api_request then counts as not ok.
  request.follow_redirects = false;
  request.timeout = request_limit();
  // An empty string is still a body and gets the content type; only nullopt sends neither.
  if (body) {
    request.body = std::move(*body);
    request.headers.add("Content-Type", "application/json");
  }
  // The closure owns the request, so the blocking task does not depend on this coroutine's locals.
  auto exchange = [request = std::move(request)] { return net::fetch(request); };
  auto answer = co_await base::post_blocking("layout api", std::move(exchange));
  if (!answer) co_return Fetched{std::nullopt, answer.error()};
  co_return Fetched{std::move(*answer), {}};
}

// Text that is not JSON becomes null instead of throwing, so the caller cannot tell it from a
// literal null.
json parsed(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

// {"ok", <member>: value}: made outside the coroutines, where g++ 12 mishandles braced lists.
json verb_result(bool ok, const char* member, json value) {
  json out = json::object();
  out["ok"] = ok;
  out[member] = std::move(value);
  return out;
}

// The tab's fields come from the listing read before the verb ran: after a move, panelId still
// names the source panel.
json tab_verb_result(bool ok, const std::string& verb, const PickedTab& tab, json result) {
  return {{"ok", ok},           {"action", verb},          {"tabId", tab.tab_id}, {"panelId", tab.panel_id},
          {"tabIndex", tab.tab_index}, {"name", tab.name}, {"result", std::move(result)}};
}

LayoutRefusal no_split(const std::string& split_id) {
  return LayoutRefusal{
      LayoutRefusalCode::no_split,
      fmt::format("no split '{}' (GET /workspace/get shows the tree; splits carry an id and a ratio)", split_id)};
}

json resized(bool ok, const std::string& split_id, double ratio, json result) {
  return {{"ok", ok}, {"splitId", split_id}, {"ratio", ratio}, {"result", std::move(result)}};
}

// A missing panel is sent as null rather than refused here.
json swap_call(const json& body) {
  const json* a = member_of(body, "panelA");
  const json* b = member_of(body, "panelB");
  return {{"panelA", a ? *a : json(nullptr)}, {"panelB", b ? *b : json(nullptr)}};
}

LayoutRefusal unreachable(const std::string& error) {
  return LayoutRefusal{LayoutRefusalCode::api_unreachable, "workspace API: " + error};
}

json error_only(const std::string& error) { return {{"error", error}}; }

json tabs_hints() {
  return {{"note", "Lists open workspace tabs. Use POST /workspace/tabs to open new tabs, or "
                   "/workspace/tabs/find?name=<whole tab name> to find one tab (case does not matter; a near miss is "
                   "a 404 that lists closeMatches)."},
          {"related", json::array({"/workspace/tabs/find", "/targets", "/container-status"})}};
}

json new_tab_hints() {
  return {{"note", "Creates a workspace tab by proxying to the Ferrin workspace API. Send panelType, displayName, and "
                   "initialState with a url field."},
          {"related", json::array({"/workspace/tabs", "/workspace/tabs/find", "/eval"})}};
}

json raw_answer(const std::string& text) { return {{"raw", text}}; }

// GET and GET "/" of /workspace/tabs.
asio::awaitable<DispatchResult> get_tabs(RouteCall&) {
  Fetched fetched = co_await send("GET", layout_base_address() + "/tabs", std::nullopt);
  if (!fetched.answer) co_return control::ok_json(error_only(fetched.error));
  const std::string& text = fetched.answer->body;
  json value = json::parse(text, nullptr, false);
  // Text that is not JSON is passed on unchanged. Below, only an object can take the "_hints"
  // member, so an array also goes out as it came.
  if (value.is_discarded()) co_return control::ok_json_raw(text);
  if (value.is_object()) {
    value["_hints"] = tabs_hints();
  }
  co_return control::ok_json(value);
}

// POST and POST "/" of /workspace/tabs: the body's bytes as they came.
asio::awaitable<DispatchResult> post_tabs(RouteCall& call) {
  auto body = co_await call.request.read_body();
  if (!body) co_return std::unexpected(body.error());
  Fetched fetched = co_await send("POST", layout_base_address() + "/tabs", *body);
  if (!fetched.answer) co_return control::ok_json(error_only(fetched.error));
  json value = json::parse(fetched.answer->body, nullptr, false);
  // Wrapping makes the value an object, so it gets hints too: the text oops becomes {"raw":
  // "oops", "_hints": ...}.
  if (value.is_discarded()) value = raw_answer(fetched.answer->body);
  if (value.is_object()) {
    value["_hints"] = new_tab_hints();
  }
  co_return control::ok_json(value);
}

// GET /workspace/tabs/find...: the query passed on as it came, the answer's status and body too.
asio::awaitable<DispatchResult> find_tabs(RouteCall& call) {
  std::string url = layout_base_address() + "/tabs/find";
  if (!call.query.empty()) url += "?" + std::string(call.query);
  Fetched fetched = co_await send("GET", std::move(url), std::nullopt);
  if (!fetched.answer) co_return control::ok_json(error_only(fetched.error));
  // The status is passed on when it has three digits, so 404 stays 404; anything outside 100 to
  // 999, such as 0, becomes 502.
  const long status = fetched.answer->status;
  // No "access-control-allow-origin: *": any web page could otherwise read the editor's tabs.
  co_return control::json_answer(fetched.answer->body,
                                 status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502u);
}

// Builds the body run_tab_verb sends. Activation addresses the tab by its index in the panel, the
// other verbs by its id, so the index must come from a fresh listing.
json picked_call(const PickedTab& tab, std::string_view verb, const json& body) {
  if (verb == "tabs/activate") return {{"panelId", tab.panel_id}, {"tabIndex", tab.tab_index}};
  if (verb == "tabs/move") {
    const json* target = member_of(body, "targetPanelId");
    // The shorter name is a fallback, read only when targetPanelId is absent.
    if (!target) target = member_of(body, "targetPanel");
    return {{"sourcePanelId", tab.panel_id}, {"targetPanelId", target ? *target : json(nullptr)}, {"tabId", tab.tab_id}};
  }
  return {{"panelId", tab.panel_id}, {"tabId", tab.tab_id}};
}

asio::awaitable<std::expected<json, LayoutRefusal>> run_tab_verb(const std::string& base, const std::string& verb,
                                                                  const json& listing, const json& body) {
  // A tab that cannot be picked ends the verb here, before any request that changes the layout.
  auto pick = workspace_tab_pick(listing, body);
  if (!pick) co_return std::unexpected(std::move(pick.error()));
  const PickedTab& tab = *pick;
  const bool move = verb == "tabs/move";
  // Activate is PATCH on /tabs, move is POST on /moves, and whatever else arrives is DELETE on
  // /tabs.
  const std::string method = verb == "tabs/activate" ? "PATCH" : move ? "POST" : "DELETE";
  ForwardResult forwarded =
      co_await layout_api_request(method, base + (move ? "/moves" : "/tabs"), picked_call(tab, verb, body));
  co_return tab_verb_result(forwarded.ok, verb, tab, std::move(forwarded.value));
}

// Changes a ratio by reading the whole layout, editing it in memory and putting all of it back.
asio::awaitable<std::expected<json, LayoutRefusal>> run_resize(const std::string& base, const json& body) {
  const std::string split_id = text_member(body, "splitId").value_or("");
  const json* given = member_of(body, "ratio");
  // Clamped to 0.1 to 0.9: 0.95 becomes 0.9, 0.02 becomes 0.1, and a missing or non-numeric ratio
  // becomes 0.5.
  const double ratio = std::clamp(given && given->is_number() ? given->get<double>() : 0.5, 0.1, 0.9);
  ForwardResult layout = co_await layout_api_request("GET", base, std::nullopt);
  bool found = false;
  if (layout.ok) {
    // The tree is either under "root" or the whole value. It must stay a reference, so that the
    // edit lands in layout.value, which is sent back below with its other members intact.
    json& tree = layout.value.is_object() && layout.value.contains("root") ? layout.value["root"] : layout.value;
    found = workspace_set_ratio(tree, split_id, ratio);
  }
  // Nothing is written unless the split was found and its ratio set.
  if (!found) co_return std::unexpected(no_split(split_id));
  ForwardResult replaced = co_await layout_api_request("PUT", base, std::move(layout.value));
  co_return resized(replaced.ok, split_id, ratio, std::move(replaced.value));
}

// Only the tab verbs use the listing. The reference parameters must outlive the suspended
// coroutine, which holds because callers await it directly.
asio::awaitable<std::expected<json, LayoutRefusal>> run_verb(const std::string& base, const std::string& verb,
                                                              const json& listing, const json& body) {
  if (verb == "get") {
    ForwardResult got = co_await layout_api_request("GET", base, std::nullopt);
    co_return verb_result(got.ok, "workspace", std::move(got.value));
  }
  if (verb == "swap") {
    ForwardResult swapped = co_await layout_api_request("POST", base + "/swaps", swap_call(body));
    co_return verb_result(swapped.ok, "result", std::move(swapped.value));
  }
  if (verb == "split") {
    // Copied because the caller's body is const. A numeric ratio is clamped as in run_resize, but
    // a missing one is not filled in, and one of another type is forwarded as given.
    json sent = body;
    if (auto ratio = sent.is_object() ? sent.find("ratio") : sent.end(); ratio != sent.end() && ratio->is_number()) {
      *ratio = std::clamp(ratio->get<double>(), 0.1, 0.9);
    }
    ForwardResult split = co_await layout_api_request("POST", base + "/splits", std::move(sent));
    co_return verb_result(split.ok, "result", std::move(split.value));
  }
  if (verb == "close-panel") {
    const std::string pane = text_member(body, "panelId").value_or("");
    // Encoded, so that a caller's id cannot name another path of the layout API.
    ForwardResult closed = co_await layout_api_request("DELETE", base + "/panels/" + base::percent_encode(pane),
                                                       std::nullopt);
    json answer = verb_result(closed.ok, "result", std::move(closed.value));
    // The id is echoed as the caller wrote it, not in its encoded form.
    answer["panelId"] = pane;
    co_return answer;
  }
  if (verb == "resize") co_return co_await run_resize(base, body);
  // Any verb not handled above lands here, and run_tab_verb deletes a tab for names it does not
  // single out, so a new verb needs its own branch before this line.
  co_return co_await run_tab_verb(base, verb, listing, body);
}

// The nine verbs: the tab list first (a layout API that does not answer is reported before any
// change is tried), then the verb's own call.
asio::awaitable<DispatchResult> layout_verb(RouteCall& call) {
  // The rest of the path is the verb: "/workspace/tabs/move" gives "tabs/move". The handler
  // therefore belongs only on routes with that prefix.
  const std::string verb(call.path.substr(std::string_view("/workspace/").size()));
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string velk_cli(workspace_cli_equivalent(verb));
  const std::string base = layout_base_address();
  Fetched listing = co_await send("GET", base + "/tabs", std::nullopt);
  // Only a failed exchange stops here. An error status passes, and its body is used as the
  // listing.
  if (!listing.answer) {
    co_return control::ok_json(layout_api_answer(velk_cli, unreachable(listing.error).answer()));
  }
  // The parsed listing is a temporary that lives until this whole co_await expression ends.
  // Creating the coroutine first and awaiting it in a later statement would leave it with a
  // dangling reference.
  std::expected<json, LayoutRefusal> outcome = co_await run_verb(base, verb, parsed(listing.answer->body), *body);
  json answer = outcome ? std::move(*outcome) : outcome.error().answer();
  // Refusals and results both go out through ok_json, so the answer's content has to tell them
  // apart.
  co_return control::ok_json(layout_api_answer(velk_cli, std::move(answer)));
}

}  // namespace

// Splits at the first slash: "acme/tools" gives owner "acme" and repository "tools". Without a
// slash the whole text is the owner and the repository is empty. Ports and repository are read
// again on each call.
std::string layout_base_address() {
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string owner_repo = control::get_owner_repo();
  const std::size_t slash = owner_repo.find('/');
  const std::string owner = owner_repo.substr(0, slash);
  const std::string repo = slash == std::string::npos ? std::string() : owner_repo.substr(slash + 1);
  // Each part encoded, so that a session's owner or repository text cannot name another path.
  return fmt::format("http://{}:{}/api/workspaces/editor/{}/{}/current", ports.hostname, ports.proxy,
                     base::percent_encode(owner), base::percent_encode(repo));
}

// `ok` follows the HTTP status alone, so a 2xx answer that is not JSON is ok with a null value. A
// failed exchange is not ok and carries {"error": ...}.
asio::awaitable<ForwardResult> layout_api_request(std::string method, std::string url, std::optional<json> body) {
  std::optional<std::string> text;
  // Invalid UTF-8 in a string would make dump throw; it is replaced with U+FFFD instead.
  if (body) text = body->dump(-1, ' ', false, json::error_handler_t::replace);
  Fetched fetched = co_await send(std::move(method), std::move(url), std::move(text));
  if (!fetched.answer) co_return ForwardResult{false, error_only(fetched.error)};
  const long status = fetched.answer->status;
  co_return ForwardResult{status >= 200 && status <= 299, parsed(fetched.answer->body)};
}

// Adds the shared hints to an object and returns other values untouched. Any "_hints" already at
// the top level is replaced.
json layout_api_answer(std::string_view velk_cli, json answer) {
  if (!answer.is_object()) return answer;
  json hints = {{"velk_cli", velk_cli},
                {"note", kVerbNote},
                {"related", json::array({"/workspace/get", "/workspace/tabs", "/workspace/tabs/find"})}};
  // A vscode warning nested in the result's own hints is copied up to the top-level ones, where
  // the note tells callers to expect it.
  if (const json* result = member_of(answer, "result")) {
    if (const json* inner = member_of(*result, "_hints")) {
      if (const json* vscode = member_of(*inner, "vscode")) hints["vscode"] = *vscode;
    }
  }
  answer["_hints"] = std::move(hints);
  return answer;
}

// Only the address is kept, so `routes` must outlive every request served afterwards. It is stored
// before the handlers are registered, so that they find it from their first call.
void install_layout_routes(const LayoutRoutes& routes) {
  installed_routes().store(&routes, std::memory_order_release);
  namespace keys = control::keys;
  // Paths with and without the trailing slash share a handler, and the verbs can share one because
  // layout_verb reads the path.
  control::install_route_handlers({
      {keys::kGetWorkspaceTabs, &get_tabs},
      {keys::kGetWorkspaceTabsSlash, &get_tabs},
      {keys::kPostWorkspaceTabs, &post_tabs},
      {keys::kPostWorkspaceTabsSlash, &post_tabs},
      {keys::kGetWorkspaceTabsFind, &find_tabs},
      {keys::kGetWorkspaceGet, &layout_verb},
      {keys::kPostWorkspaceGet, &layout_verb},
      {keys::kPostWorkspaceTabsActivate, &layout_verb},
      {keys::kPostWorkspaceTabsRemove, &layout_verb},
      {keys::kPostWorkspaceTabsClose, &layout_verb},
      {keys::kPostWorkspaceTabsMove, &layout_verb},
      {keys::kPostWorkspaceSwap, &layout_verb},
      {keys::kPostWorkspaceSplit, &layout_verb},
      {keys::kPostWorkspaceResize, &layout_verb},
      {keys::kPostWorkspaceClosePanel, &layout_verb},
  });
}

}  // namespace td::layout
