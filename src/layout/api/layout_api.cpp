/*
 * Takes a workspace request from the server to its answer. handle_workspace_api gathers path,
 * query, session and body into a RouteContext, normalizes the live document, and hands over to
 * route, which picks a handler by method and subpath. Readers copy what they need under the shared
 * lock; replacing and resetting take the write lock, then advance the revision and announce it to
 * the pages. File work goes through post_blocking, with no document lock held across the wait.
 */
#include "layout/layout.h"

#include <algorithm>
#include <initializer_list>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "layout/api/api_answers.h"
#include "layout/api/edit_routes.h"
#include "layout/api/page_bridge.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/tab_lookup.h"

// The layout API's intake and route table, and its routes that read the layout, replace it whole,
// reset it and report the window mode. The edit routes are edit_routes.cpp; the routes the editor
// page answers and the shared-workspace apply are page_bridge.h's.

namespace td::layout {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Lets a layout that is still empty be restored before it is read. The file work runs as a
// blocking task, and the owner pair is captured by value so the task does not depend on this
// frame.
asio::awaitable<ApiAnswer> get_layout() {
  const OwnerRepo owner = owner_repo();
  auto restore = [owner] { restore_layout_if_empty(owner.owner, owner.repo); };
  co_await base::post_blocking("layout restore", std::move(restore));
  json copy;
  {
    WorkspaceState& state = workspace_state();
    std::shared_lock lock(state.lock);
    // The whole tree is copied under the shared lock, so writers wait for the copy but not for the
    // answer to be written out.
    copy = state.layout;
  }
  // The revision goes into the copy, not into the document. A client sends it back with PUT, where
  // replace_layout checks and strips it. A copy that is not an object cannot carry one.
  if (copy.is_object()) copy["_rev"] = workspace_rev();
  co_return ok_answer(std::move(copy));
}

// A document without a root gives an empty list, not an error.
ApiAnswer list_tabs() {
  json tabs = json::array();
  {
    WorkspaceState& state = workspace_state();
    std::shared_lock lock(state.lock);
    std::vector<json> entries;
    if (const json* root = member_of(state.layout, "root")) collect_tabs(*root, entries);
    for (json& entry : entries) tabs.push_back(std::move(entry));
  }
  return ok_answer({{"_hint", "Use --name with most commands to target tabs by display name."}, {"tabs", std::move(tabs)}});
}

// The value of the first query pair named exactly "name", decoded; empty without one.
std::string name_query(std::string_view query) {
  // Walks the pairs from left to right. For "x=1&name=a=b", the first pair is dropped, and the
  // second is cut at its first '=', which leaves "a=b" to decode. Without an '&' or '=', find
  // gives npos and substr takes all that is left, so a bare "name" yields an empty value and
  // "names=x" does not match.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == "name") return query_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

// The shared lock is held until the answer is built. A query without a name is looked up as an
// empty name, and the lookup decides on the refusal.
ApiAnswer find_tab(const RouteContext& context) {
  const std::string name = name_query(context.query);
  WorkspaceState& state = workspace_state();
  std::shared_lock lock(state.lock);
  auto match = resolve_tab_name(state.layout, name);
  if (!match) return json_answer(match.error().status, std::move(match.error().body));
  return ok_answer(std::move(*match));
}

ApiAnswer probe() {
  // Counted once, so both members of the answer come from the same number.
  const std::size_t clients = event_clients();
  return ok_answer({{"browser_connected", clients > 0}, {"sse_connections", clients}, {"window_mode", get_window_mode()}});
}

// Takes the context as non-const because it moves the body out: the tree may be large, and nothing
// reads context.body afterwards.
ApiAnswer replace_layout(RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  json body = std::move(*context.body);
  std::optional<std::uint64_t> client_rev;
  std::optional<std::string> client;
  if (body.is_object()) {
    // "_rev" and "_client" belong to the request, not to the tree, so both are erased whatever
    // they hold. A "_rev" that is not an unsigned number counts as absent.
    if (auto rev = body.find("_rev"); rev != body.end()) {
      if (rev->is_number_unsigned()) client_rev = rev->get<std::uint64_t>();
      body.erase(rev);
    }
    if (auto sender = body.find("_client"); sender != body.end()) {
      if (sender->is_string()) client = sender->get<std::string>();
      body.erase(sender);
    }
  }
  std::uint64_t live = 0;
  std::uint64_t next = 0;
  bool accepted = false;
  {
    WorkspaceState& state = workspace_state();
    std::unique_lock lock(state.lock);
    live = workspace_rev();
    // Compared, replaced and moved on under one hold: two replaces based on one revision can
    // never both pass.
    accepted = !client_rev || *client_rev == live;
    // With the live revision at 7, a body based on 7 or without a revision is stored; one based on
    // 6 is refused and the document stays as it was.
    if (accepted) {
      state.layout = std::move(body);
      next = advance_workspace_rev();
    }
  }
  if (!accepted) {
    // Reading *client_rev is valid here, because a request without a revision is accepted.
    base::log("[workspace] PUT /current refused: client rev {} behind live rev {}", *client_rev, live);
    return json_answer(409, {{"error", "stale"},
                             {"rev", live},
                             {"based_on", *client_rev},
                             {"hint", "the live tree changed since this client read it; GET /current and re-apply "
                                      "your change"}});
  }
  base::log("[workspace] PUT /current — replacing workspace state (rev {} -> {})", live, next);
  announce_workspace_updated(next, client, context.save_delay);
  return ok_answer({{"ok", true}, {"rev", next}});
}

// A missing body is refused, but a body whose window_mode is missing or not text sets "webview".
ApiAnswer put_window_mode(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const json* given = member_of(*context.body, "window_mode");
  const std::string mode = given && given->is_string() ? given->get<std::string>() : std::string("webview");
  // Set before the event goes out, so a page that asks for the mode on hearing of it gets the new
  // one.
  set_window_mode(mode);
  base::log("[workspace] Window mode set to {}", mode);
  broadcast_event({{"type", "window_mode_changed"}, {"window_mode", mode}});
  return ok_answer({{"ok", true}});
}

asio::awaitable<ApiAnswer> reset_layout(const RouteContext& context) {
  {
    WorkspaceState& state = workspace_state();
    std::unique_lock lock(state.lock);
    // The next request turns this null back into a usable document when handle_workspace_api
    // normalizes it.
    state.layout = nullptr;
  }
  const OwnerRepo owner = owner_repo();
  // The stored file has to go too: get_layout asks for a restore when the layout is empty, and a
  // file left behind could bring the old tree back. Without a path there is nothing to delete and
  // the reset still succeeds.
  auto remove = [owner] {
    const auto path = layout_file_path(owner.owner, owner.repo);
    if (!path) return;
    base::FileLock lock = base::lock_file(*path);
    // This overload reports through the error code instead of throwing. A layout that was never
    // saved has no file, which is no failure here.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  };
  co_await base::post_blocking("layout reset", std::move(remove));
  base::log("[workspace] layout reset to default for {}/{}", owner.owner, owner.repo);
  const std::uint64_t rev = advance_workspace_rev();
  // No client is named as the sender, unlike after a replace.
  announce_workspace_updated(rev, std::nullopt, context.save_delay);
  co_return ok_answer({{"ok", true}, {"rev", rev}});
}

// Subpaths match exactly, apart from the two that end in an id. Whatever matches no line,
// including a known subpath under another method, falls through to the 404 at the end.
asio::awaitable<ApiAnswer> route(RouteContext& context) {
  const std::string& method = context.method;
  const std::string& sub = context.subpath;
  if (method == "GET") {
    if (sub.empty()) co_return co_await get_layout();
    if (sub == "/tabs") co_return list_tabs();
    if (sub == "/tabs/find") co_return find_tab(context);
    if (sub == "/probe") co_return probe();
    if (sub == "/window-mode") co_return ok_answer({{"window_mode", get_window_mode()}});
    if (sub == "/screenshot") co_return co_await page_bridge_route(context);
  } else if (method == "PUT") {
    if (sub.empty()) co_return replace_layout(context);
    if (sub == "/window-mode") co_return put_window_mode(context);
    // These PUTs carry the page's answers to bridged requests, not changes to the layout.
    if (one_of(sub, {"/audio", "/notification", "/recording", "/screenshot", "/sharing"})) {
      co_return co_await page_bridge_route(context);
    }
  } else if (method == "POST") {
    if (sub == "/reset") co_return co_await reset_layout(context);
    if (sub == "/tabs") co_return add_tab_route(context);
    if (sub == "/active-tab") co_return focus_route(context);
    if (sub == "/moves") co_return move_tab_route(context);
    if (sub == "/swaps") co_return swap_route(context);
    if (sub == "/splits") co_return split_route(context);
    if (sub == "/apply") co_return co_await apply_route(context);
    if (one_of(sub, {"/nav", "/reload", "/recording", "/sharing", "/screenshot", "/tabs/alert", "/audio", "/caption",
                     "/notification"})) {
      co_return co_await page_bridge_route(context);
    }
  } else if (method == "DELETE") {
    if (sub == "/tabs") co_return close_tab_route(context);
    if (sub == "/caption" || sub == "/sharing") co_return co_await page_bridge_route(context);
    // "/panels/" has 8 characters, so "/panels/p3" passes on "p3"; "/splits/" below has the same
    // length. The view points into context.subpath, which outlives the call.
    if (sub.starts_with("/panels/")) co_return close_pane_route(context, std::string_view(sub).substr(8));
  } else if (method == "PATCH") {
    if (sub == "/tabs") co_return activate_tab_route(context);
    if (sub.starts_with("/splits/")) co_return resize_route(context, std::string_view(sub).substr(8));
    if (one_of(sub, {"/audio", "/recording", "/sharing", "/screenshot"})) co_return co_await page_bridge_route(context);
  }
  co_return not_found_answer(fmt::format("Unknown workspace endpoint: {} /current{}", method, sub));
}

}  // namespace

// The context lives in this coroutine's frame while route is awaited, which is what lets the
// handlers take it by reference. path is a view, and is last read before the first wait.
asio::awaitable<ApiAnswer> handle_workspace_api(net::Request& request, std::string_view path, ApiOptions options) {
  extract_owner_repo(path);
  RouteContext context;
  context.bridge = options.bridge;
  context.save_delay = options.save_delay;
  context.clock = options.clock;
  context.method = request.method;
  context.subpath = workspace_subpath(path);
  context.query = std::string(request.query());
  context.session = caller_session(request.headers);

  // Leaves before the body and the document are touched. The answer carries just its kind, and
  // whoever receives it has to run the stream.
  if (context.method == "GET" && context.subpath == "/events") {
    base::log("[workspace] SSE client connected");
    co_return ApiAnswer{ApiAnswer::Kind::event_stream, 200, nullptr};
  }
  if (context.method != "GET") {
    // A body that does not arrive whole is answered by the server itself (413, or the
    // connection closed); here it is simply no body.
    auto text = co_await request.read_body();
    if (text && !text->empty()) {
      // Text that does not parse leaves the body absent, so a route that needs one gives the same
      // refusal as for an empty request.
      json parsed = parse_layout_json(*text);
      if (!parsed.is_discarded()) context.body = std::move(parsed);
    }
  }
  {
    WorkspaceState& state = workspace_state();
    // The block ends before route is called: handlers take this same lock, which is not recursive,
    // and would deadlock if it were still held.
    std::unique_lock lock(state.lock);
    normalize_workspace(state.layout);
  }
  co_return co_await route(context);
}

}  // namespace td::layout
