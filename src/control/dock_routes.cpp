#include <chrono>
#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/dock_wire.h"
#include "control/port_routes.h"
#include "control/route_keys.h"
#include "control/route_table.h"
#include "core/telemetry/telemetry.h"

// The dock, title-bar widget and project-workspace routes: each reads its request, sends one
// command on the dock wire and answers the page's result with advice for AI callers.

namespace td::control {
namespace {

using nlohmann::json;
using std::chrono::seconds;

const json* member(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

bool true_unless_false(const json& body, std::string_view key) {
  const json* value = member(body, key);
  return !(value && value->is_boolean() && !value->get<bool>());
}

// The body's non-negative integer, clamped; the fallback for anything else.
std::uint64_t clamped_seconds(const json& body, std::uint64_t low, std::uint64_t high, std::uint64_t fallback) {
  const json* value = member(body, "timeoutSec");
  if (!value || !value->is_number_unsigned()) return fallback;
  return std::clamp(value->get<std::uint64_t>(), low, high);
}

// The app a launch or close names: `id`, else `app`; a non-empty text or nothing.
std::string named_app(const json& body) {
  const json* id = member(body, "id");
  if (!id) id = member(body, "app");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

// A result object gets `_hints` (replacing the page's); any other value is answered unchanged.
json hinted(json result, std::string_view note, std::span<const std::string_view> related) {
  if (!result.is_object()) return result;
  json paths = json::array();
  for (auto path : related) paths.push_back(path);
  json hints{{"related", std::move(paths)}};
  if (!note.empty()) hints["note"] = note;
  result["_hints"] = std::move(hints);
  return result;
}

// What one route sends and how it advises: its action, time limit, note and related paths.
struct Row {
  std::string_view action;
  seconds limit;
  std::string_view note;
  std::span<const std::string_view> related;
};

// Every handler is bound to the dock wire of the owner install_dock_routes is handed.
boost::asio::awaitable<json> command(const DockWire& wire, RouteCall& call, std::string_view action, json args,
                                     seconds limit) {
  std::string name(action);
  co_return co_await wire.command(call.app, std::move(name), std::move(args), limit);
}

// Sends the row's command and answers its result with the row's advice.
boost::asio::awaitable<DispatchResult> run(const DockWire& wire, RouteCall& call, const Row& row, json args) {
  json result = co_await command(wire, call, row.action, std::move(args), row.limit);
  co_return ok_json(hinted(std::move(result), row.note, row.related));
}

// A route whose arguments come from its body alone: reads it, sends the row's command and advises.
using ArgsOf = json (*)(const json& body);
template <const Row& row, ArgsOf args_of>
boost::asio::awaitable<DispatchResult> routed(const DockWire& wire, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json args = args_of(*body);
  co_return co_await run(wire, call, row, std::move(args));
}

// ---- the dock ----
// (No string literal inside a co_await expression: g++ 12 copies such arrays into the frame and
// fails; the rows and arguments are named first.)

constexpr std::array<std::string_view, 3> kAppsRelated{"/dock/launch", "/dock/close", "/dock/refresh"};
constexpr Row kDockApps{"list", seconds(15),
                        "Use `id` (or wiki_repo) with POST /dock/launch and /dock/close. tab_open reflects the "
                        "workspace layout, which is the truth after a reload; running/launching are the dock's own "
                        "state. last_launch.lines is how long the transcript is; POST /dock/launch returns the full "
                        "transcript.",
                        kAppsRelated};

constexpr std::string_view kLaunchPending =
    "The dock did not report back within timeoutSec. The launch may still be running in the shell: GET /dock/apps "
    "shows launching/running and the last_launch summary; raise timeoutSec for slow installs (a first install of a "
    "bridge can take 3 minutes).";
constexpr std::string_view kLaunchOk =
    "The webview is open on `url` and the container command finished; `console` is the same transcript the user sees "
    "in the loading screen. Next: read the dashboard with POST /screenshot {target: 'tab', title: name} or drive it, "
    "then change your code and POST /dock/launch again (relaunch is the default) to see the new version.";
constexpr std::string_view kLaunchFailed =
    "The launch failed; `reason` is the terminal status and `console` carries every command with its stdout/stderr, "
    "so the failing step is in there verbatim. A step that returned ok:false stops the launch. Fix the manifest step "
    "or the app, then POST /dock/launch again.";
constexpr std::array<std::string_view, 5> kLaunchRelated{"/dock/apps", "/dock/close", "/dock/refresh", "/screenshot",
                                                         "/workspace/exec"};

json launch_answer(json result) {
  if (!result.is_object()) return result;
  const json* pending = member(result, "pending");
  const json* ok = member(result, "ok");
  const std::string_view note = pending && *pending == true ? kLaunchPending
                                : ok && *ok == true         ? kLaunchOk
                                                            : kLaunchFailed;
  result = hinted(std::move(result), note, kLaunchRelated);
  result["_hints"]["relaunch_default"] = true;
  return result;
}

json missing_launch_id() {
  return {{"_hints",
           {{"example", {{"id", "nb"}, {"relaunch", true}, {"timeoutSec", 240}}},
            {"note",
             "Name the app by its dock id ('kicad', 'nb', 'codex'), its wiki repo ('velk/nb-bridge') or the repo's "
             "slug. GET /dock/apps lists them."}}},
          {"error", "missing 'id'"},
          {"ok", false}};
}

boost::asio::awaitable<DispatchResult> post_dock_launch(const DockWire& wire, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string id = named_app(*body);
  if (id.empty()) co_return ok_json(missing_launch_id());
  const std::uint64_t timeout = clamped_seconds(*body, 5, 900, 240);
  json args{{"id", id}, {"relaunch", true_unless_false(*body, "relaunch")}, {"timeoutSec", timeout}};
  const std::string_view action = "launch";
  json result = co_await command(wire, call, action, std::move(args), seconds(timeout + 5));
  co_return ok_json(launch_answer(std::move(result)));
}

json missing_close_id() { return {{"_hints", {{"example", {{"id", "nb"}}}}}, {"error", "missing 'id'"}, {"ok", false}}; }

constexpr std::array<std::string_view, 2> kCloseRelated{"/dock/launch", "/dock/apps"};
constexpr Row kDockClose{"close", seconds(15),
                         "closed:true means the tab is gone from the layout. The container process the app started "
                         "(its serve) is NOT stopped by this; the bridge's version-aware serve retires it on the next "
                         "launch, or stop it yourself with POST /workspace/exec.",
                         kCloseRelated};

boost::asio::awaitable<DispatchResult> post_dock_close(const DockWire& wire, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string id = named_app(*body);
  if (id.empty()) co_return ok_json(missing_close_id());
  json args{{"id", id}};
  co_return co_await run(wire, call, kDockClose, std::move(args));
}

constexpr std::array<std::string_view, 2> kRefreshRelated{"/dock/apps", "/dock/launch"};
constexpr Row kDockRefresh{"refresh", seconds(90),
                           "apps is the curated list as the dock now holds it (id, wiki_repo, order). full:true also "
                           "drops every cached display, manifest path and hero and re-resolves them from the wiki (the "
                           "Reload-from-scratch menu item); it is rate-limited by the dock's own cooldown.",
                           kRefreshRelated};

constexpr std::array<std::string_view, 2> kResetRelated{"/dock/refresh", "/dock/apps"};
constexpr Row kDockReset{"reset", seconds(90),
                         "cleared lists what was dropped; apps is the curated count after the reload. The behaviour "
                         "toggles in Settings > Dock Bar are untouched. Same as right-click on the rail > Reset to "
                         "defaults.",
                         kResetRelated};

boost::asio::awaitable<DispatchResult> post_dock_result(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json* id = member(*body, "requestId");
  const json* result = member(*body, "result");
  const bool delivered = deliver_dock_result(id && id->is_string() ? id->get<std::string>() : std::string(),
                                             result ? *result : json::object());
  co_return ok_json({{"delivered", delivered}, {"ok", true}});
}

// ---- the title-bar widgets ----

// A text member of the body; the empty text when it is missing or not a text.
std::string body_text(const json& body, std::string_view key) {
  const json* value = member(body, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

constexpr std::array<std::string_view, 5> kWidgetsRelated{"/widgets/open", "/widgets/close", "/widgets/refresh",
                                                          "/widgets/navigate", "/widgets/menu"};
constexpr std::array<std::string_view, 1> kJustWidgets{"/widgets"};
constexpr std::array<std::string_view, 2> kWidgetsAndOpen{"/widgets", "/widgets/open"};
constexpr std::array<std::string_view, 2> kWidgetsAndClose{"/widgets", "/widgets/close"};
constexpr std::array<std::string_view, 2> kWidgetsAndStatus{"/widgets", "/widgets/status"};

constexpr Row kWidgetsList{"widgets", seconds(30),
                           "A widget is a small page in the title bar served by a binary inside the workspace. `open` "
                           "lists what is mounted now; `status` per widget is closed|installing|starting|live|failed "
                           "and `url` is the page the slot shows once live.",
                           kWidgetsRelated};
constexpr Row kWidgetsStatus{"widgets", seconds(15), "", kWidgetsAndOpen};
constexpr Row kWidgetsOpen{"widgets", seconds(700),
                           "Returns when the widget's page answered (ok:true, url) or when install/launch/health failed "
                           "(ok:false, error). The slot stays mounted on failure with the reason; /widgets/close "
                           "removes it.",
                           kWidgetsAndClose};
constexpr Row kWidgetsClose{"widgets", seconds(30), "", kJustWidgets};
constexpr Row kWidgetsNavigate{
    "widgets", seconds(15),
    "The automatic path already navigates when the widget's health URL answers; use this to point the slot elsewhere "
    "(a different page of yours) or to take over before health is up. The binary knows its slot from "
    "TESSAREN_WIDGET_ID / TESSAREN_WIDGET_SLOT / TESSAREN_WIDGET_PORT in its environment and reaches this route at "
    "$VELK_TD_CONTROL_URL.",
    kJustWidgets};
constexpr Row kWidgetsCard{"widgets", seconds(15),
                           "The same card a hover shows: what the widget does, how it works, how often it asks, its "
                           "repo and page. Pinned, it stays until closed (open:false, Escape, or a click outside).",
                           kWidgetsAndStatus};
constexpr Row kWidgetsMenu{"widgets", seconds(15), "", kJustWidgets};
constexpr Row kWidgetsOrder{"widgets", seconds(15),
                            "`open` is the new left-to-right order, saved with the open list so it survives a restart. "
                            "People drag the grip on a slot in the Title Bar, or the rows under 'In your Title Bar' in "
                            "the Widgets menu.",
                            kWidgetsAndStatus};
constexpr Row kWidgetsRefresh{"widgets", seconds(60), "Same rows as GET /widgets after a fresh read.", kJustWidgets};

boost::asio::awaitable<DispatchResult> post_widgets_open(const DockWire& wire, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string id = body_text(*body, "id");
  if (id.empty()) co_return ok_json({{"_hints", {{"related", {"/widgets"}}}}, {"error", "missing 'id'"}, {"ok", false}});
  json args{{"id", std::move(id)}, {"op", "open"}};
  co_return co_await run(wire, call, kWidgetsOpen, std::move(args));
}

// The widgets operation of a route and the body's text members it passes on.
json widgets_args(std::string_view op, const json& body, std::initializer_list<std::string_view> texts) {
  json args{{"op", op}};
  for (auto name : texts) args[std::string(name)] = body_text(body, name);
  return args;
}

// ---- the project-workspace benches ----

constexpr std::array<std::string_view, 6> kBenchesRelated{"/workspaces/apply", "/workspaces/unload",
                                                          "/workspaces/save",  "/workspaces/offer",
                                                          "/workspaces/menu",  "/workspaces/status"};
constexpr std::string_view kBenchesNote =
    "Benches are tessaren/workspace.json files a project ships: the checkout (root + one clone folder down) plus the "
    "cloud mirror. Use `identity` with /workspaces/apply and /workspaces/unload. POST /workspaces/refresh rescans; GET "
    "answers from the last scan (scanning if there was none).";
constexpr Row kBenchList{"workspaces", seconds(60), kBenchesNote, kBenchesRelated};

constexpr std::array<std::string_view, 2> kStatusRelated{"/workspaces/benches", "/workspaces/offer"};
constexpr Row kBenchStatus{"workspaces", seconds(15),
                           "`running` is the command in flight (null when idle), `last` the last Apply/Unload/Save "
                           "outcome with its transcript, `offer` the identity of a card showing, `applied` the benches "
                           "applied in this session.",
                           kStatusRelated};

constexpr std::array<std::string_view, 3> kApplyRelated{"/workspaces/benches", "/workspaces/status", "/workspace/tabs"};
constexpr std::string_view kApplyNote =
    "Runs `velk-cli tessaren workspace apply` in the workspace with the output in the launch console; replace mode "
    "(the bench is built from scratch, the VS Code pane kept, displaced tabs restored by unload) unless merge:true. "
    "`console` is the transcript, `envelope` the CLI's JSON. Placeholders name apps that could not be resolved.";
constexpr std::string_view kUnloadNote =
    "Runs `velk-cli tessaren workspace teardown`: removes only what apply created and stops what the bench started.";

constexpr std::array<std::string_view, 1> kJustBenches{"/workspaces/benches"};
constexpr Row kBenchSave{"workspaces", seconds(150),
                         "Runs `velk-cli tessaren workspace export --out <out>` in `dir` (a project folder in the "
                         "workspace). The file is written and mirrored, not committed. Pass `project` (owner/slug) "
                         "when the folder has no page.json.",
                         kJustBenches};
constexpr std::array<std::string_view, 2> kOfferRelated{"/workspaces/status", "/workspaces/apply"};
constexpr Row kBenchOffer{"workspaces", seconds(620),
                          "Answers the one-time 'this project ships a workspace' card: action 'apply' or 'dismiss' "
                          "(Not now). GET /workspaces/status says whether one is showing.",
                          kOfferRelated};
constexpr Row kBenchMenu{"workspaces", seconds(15),
                         "Opens or closes the Project workspaces pulldown next to the Velk logo (also UI-bus commands "
                         "project-workspaces.open / .close). Nothing in it needs a click: use the other /workspaces "
                         "routes.",
                         kJustBenches};
constexpr std::array<std::string_view, 2> kBenchResetRelated{"/workspaces/status", "/workspace/tabs"};
constexpr Row kBenchReset{"workspaces", seconds(15),
                          "Clears this user's saved layout on the proxy; the editor resyncs and rebuilds its stock "
                          "panes. The layout is otherwise persisted per Velk user and restored on restart, no action "
                          "needed.",
                          kBenchResetRelated};
constexpr std::array<std::string_view, 2> kDemoRelated{"/workspaces/status", "/vb/verb"};
constexpr Row kBenchDemo{"workspaces", seconds(30),
                         "Starts the tour and returns at once; GET /workspaces/status shows `running` while it plays. "
                         "The user paces it from vb's demo panel; POST /vb/verb {command:'demo_panel', "
                         "args:{action:'poll', id:'pw-tour'}} reads the same panel.",
                         kDemoRelated};

// The request body with `op` set, every other member passed on.
json with_op(json body, std::string_view op) {
  if (!body.is_object()) body = json::object();
  body["op"] = op;
  return body;
}

json bench_list_args(bool refresh) { return {{"op", "list"}, {"refresh", refresh}}; }

json apply_answer(json result, bool apply) {
  result = hinted(std::move(result), apply ? kApplyNote : kUnloadNote, kApplyRelated);
  if (result.is_object()) {
    result["_hints"]["example"] = {
        {"dryRun", false}, {"identity", "owner/repo#tessaren/workspace.json"}, {"merge", false}, {"timeoutSec", 600}};
  }
  return result;
}

boost::asio::awaitable<DispatchResult> apply_or_unload(const DockRoutes& routes, RouteCall& call, bool apply) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::uint64_t timeout = clamped_seconds(*body, 10, 1800, 600);
  const bool dry_run = body->is_object() && body->contains("dryRun") && (*body)["dryRun"] == true;
  if (apply && !dry_run) telemetry::first_use(routes.telemetry, "opened_project");
  json args = with_op(*body, apply ? "apply" : "unload");
  const std::string_view action = "workspaces";
  json result = co_await command(routes.wire, call, action, std::move(args), seconds(timeout + 5));
  co_return ok_json(apply_answer(std::move(result), apply));
}

boost::asio::awaitable<DispatchResult> post_workspaces_apply(const DockRoutes& routes, RouteCall& call) {
  co_return co_await apply_or_unload(routes, call, true);
}

boost::asio::awaitable<DispatchResult> post_workspaces_unload(const DockRoutes& routes, RouteCall& call) {
  co_return co_await apply_or_unload(routes, call, false);
}

json save_example(json answer) {
  if (answer.is_object() && answer.contains("_hints")) {
    answer["_hints"]["example"] = {
        {"dir", "/home/velk/project/my-board"}, {"out", "tessaren/workspace.json"}, {"project", "owner/slug"}};
  }
  return answer;
}

boost::asio::awaitable<DispatchResult> post_workspaces_save(const DockWire& wire, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json args = with_op(*body, "save");
  json result = co_await command(wire, call, kBenchSave.action, std::move(args), kBenchSave.limit);
  co_return ok_json(save_example(hinted(std::move(result), kBenchSave.note, kBenchSave.related)));
}


// ---- what each body-only route sends ----

json no_args(const json&) { return json::object(); }
json refresh_args(const json& body) {
  const json* full = member(body, "full");
  return {{"full", full && full->is_boolean() && full->get<bool>()}};
}
json widgets_list(const json&) { return widgets_args("list", json(), {}); }
json widgets_status(const json&) { return widgets_args("status", json(), {}); }
json widgets_close(const json& body) { return widgets_args("close", body, {"id"}); }
json widgets_navigate(const json& body) { return widgets_args("navigate", body, {"id", "url"}); }
json widgets_card(const json& body) {
  json args = widgets_args("card", body, {"id"});
  args["open"] = true_unless_false(body, "open");
  args["pinned"] = true_unless_false(body, "pinned");
  return args;
}
json widgets_menu(const json& body) {
  json args = widgets_args("menu", body, {});
  args["open"] = true_unless_false(body, "open");
  return args;
}
json widgets_order(const json& body) {
  json args{{"op", "order"}};
  for (std::string_view name : {"order", "id", "to"}) {
    if (const json* value = member(body, name)) args[std::string(name)] = *value;
  }
  return args;
}
json widgets_refresh(const json&) { return widgets_args("refresh", json(), {}); }
json benches_list(const json&) { return bench_list_args(false); }
json benches_rescan(const json&) { return bench_list_args(true); }
json benches_status(const json&) { return with_op(json(), "status"); }
json benches_offer(const json& body) { return with_op(body, "offer"); }
json benches_menu(const json& body) {
  json args = with_op(json(), "menu");
  args["open"] = true_unless_false(body, "open");
  return args;
}
json benches_reset(const json&) { return with_op(json(), "reset"); }
json benches_demo(const json&) { return with_op(json(), "demo"); }

}  // namespace

void install_dock_routes(const DockRoutes& owner) {
  const DockWire& wire = owner.wire;
  routes::install_port_routes(wire);
  install_route_handlers({
      {keys::kGetDockApps, bind_route(&routed<kDockApps, &no_args>, wire)},
      {keys::kPostDockLaunch, bind_route(&post_dock_launch, wire)},
      {keys::kPostDockClose, bind_route(&post_dock_close, wire)},
      {keys::kPostDockRefresh, bind_route(&routed<kDockRefresh, &refresh_args>, wire)},
      {keys::kPostDockReset, bind_route(&routed<kDockReset, &no_args>, wire)},
      {keys::kPostDockResult, &post_dock_result},
      {keys::kGetWidgets, bind_route(&routed<kWidgetsList, &widgets_list>, wire)},
      {keys::kGetWidgetsStatus, bind_route(&routed<kWidgetsStatus, &widgets_status>, wire)},
      {keys::kPostWidgetsOpen, bind_route(&post_widgets_open, wire)},
      {keys::kPostWidgetsClose, bind_route(&routed<kWidgetsClose, &widgets_close>, wire)},
      {keys::kPostWidgetsNavigate, bind_route(&routed<kWidgetsNavigate, &widgets_navigate>, wire)},
      {keys::kPostWidgetsCard, bind_route(&routed<kWidgetsCard, &widgets_card>, wire)},
      {keys::kPostWidgetsMenu, bind_route(&routed<kWidgetsMenu, &widgets_menu>, wire)},
      {keys::kPostWidgetsOrder, bind_route(&routed<kWidgetsOrder, &widgets_order>, wire)},
      {keys::kPostWidgetsRefresh, bind_route(&routed<kWidgetsRefresh, &widgets_refresh>, wire)},
      {keys::kGetWorkspacesBenches, bind_route(&routed<kBenchList, &benches_list>, wire)},
      {keys::kPostWorkspacesRefresh, bind_route(&routed<kBenchList, &benches_rescan>, wire)},
      {keys::kGetWorkspacesStatus, bind_route(&routed<kBenchStatus, &benches_status>, wire)},
      {keys::kPostWorkspacesApply, bind_route(&post_workspaces_apply, owner)},
      {keys::kPostWorkspacesUnload, bind_route(&post_workspaces_unload, owner)},
      {keys::kPostWorkspacesSave, bind_route(&post_workspaces_save, wire)},
      {keys::kPostWorkspacesOffer, bind_route(&routed<kBenchOffer, &benches_offer>, wire)},
      {keys::kPostWorkspacesMenu, bind_route(&routed<kBenchMenu, &benches_menu>, wire)},
      {keys::kPostWorkspacesReset, bind_route(&routed<kBenchReset, &benches_reset>, wire)},
      {keys::kPostWorkspacesDemo, bind_route(&routed<kBenchDemo, &benches_demo>, wire)},
  });
}

}  // namespace td::control
