/*
 * Answers the control API's requests about the workspace machine: start, stop, restart, status,
 * health and stats. The lifecycle handlers do nothing to the machine themselves; they log, emit an
 * event on the app shell and answer at once, so a caller has to poll for the outcome. The reading
 * handlers draw on two sources: a health probe run as a blocking job, and the last stats sample
 * the health module holds. install_stats_routes ties the handlers to their route keys.
 */
#include "workspace/routes/stats_routes.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_table.h"
#include "core/health/health.h"
#include "shell/app_shell.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using control::RouteCall;
using control::ok_json;

// The texts of one lifecycle route. A real request uses log_line, message, note and related; a dry
// run uses only would and dry_hints. The event name is not kept here: the handler passes it to
// lifecycle beside the row.
struct Lifecycle {
  const char* log_line;
  const char* message;
  const char* note;
  json related;
  const char* would;
  json dry_hints;
};

// The row is a function-local static, built on the first call and alive until the program ends.
// lifecycle is a coroutine that keeps a reference to it across a co_await, so a temporary row
// would not do. In the braces, a list of plain strings becomes a JSON array and a list of name and
// value pairs becomes an object.
const Lifecycle& start_row() {
  static const Lifecycle row{
      "[control] Workspace start requested via API, emitting start event",
      "Workspace start requested",
      "Starts the systemd-nspawn workspace machine. Poll /container-status.",
      {"/container-stop", "/container-status"},
      "Start the workspace: setup_and_start the systemd-nspawn machine.",
      {{"danger", "LOW. Starts a stopped workspace."}, {"related", {"/container-stop", "/container-status"}}}};
  return row;
}

const Lifecycle& stop_row() {
  static const Lifecycle row{
      "[control] Workspace stop requested via API, emitting stop event",
      "Workspace stop requested",
      "Stops the systemd-nspawn workspace machine. Poll /container-status.",
      {"/container-start", "/container-status"},
      "Stop the workspace: stop the systemd-nspawn machine.",
      {{"danger", "HIGH. Stops the workspace: VS Code and all services go offline until started."},
       {"ai_testing", "Use dry_run:true in request body for safe testing."},
       {"os_dialogs", "None."},
       {"recovery", "POST /container-start (or /container-restart) to bring it back up."},
       {"related", {"/container-start", "/container-restart", "/container-status"}}}};
  return row;
}

const Lifecycle& restart_row() {
  static const Lifecycle row{
      "[control] Workspace restart requested via API, emitting restart event",
      "Workspace restart requested",
      "Drives the same restart as the Velk menu: a stop+start of the systemd-nspawn workspace machine. Watch the "
      "lifecycle dialog or poll /container-status.",
      {"/container-status"},
      "Restart the workspace: stop the systemd-nspawn machine, then setup_and_start it again.",
      {{"danger", "MEDIUM. VS Code disconnects for ~10s while the workspace restarts."},
       {"ai_testing", "Use dry_run:true in request body for safe testing."},
       {"os_dialogs", "None."},
       {"recovery", "The workspace comes back on its own. If stuck, POST /container-stop then /container-start."},
       {"related", {"/container-stop", "/container-start", "/container-status"}}}};
  return row;
}

// Shared by lifecycle and the alias route, so both ways of asking for a restart log and emit
// alike. Whoever listens for the event does the work; nothing here waits for it.
void emit_lifecycle(RouteCall& call, const char* log_line, const char* event) {
  // The text goes in as an argument, not as the format string, so braces in it would be printed as
  // they are. With no app shell on the call, the request is logged and no event goes out.
  base::log("{}", log_line);
  if (call.app) call.app->emit(event, json{{"source", "api"}});
}

// Common body of the start, stop and restart routes. The request body is read first, because it
// decides between a description of the action and the action itself; a body that cannot be read
// ends the call with its error before anything is logged or emitted.
control::RouteAnswer lifecycle(RouteCall& call, const Lifecycle& row, const char* event) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json& value = *body;
  // Only an object can carry the flag. Another JSON value, such as an array, counts as a request
  // without dry_run and goes on to the real action.
  if (value.is_object()) {
    const auto dry = value.find("dry_run");
    // The flag has to be the boolean true. {"dry_run": true} returns the description and emits
    // nothing, while {"dry_run": 1} or {"dry_run": "true"} fails is_boolean and runs the real
    // request. Testing the type first also keeps get<bool>() from throwing.
    if (dry != value.end() && dry->is_boolean() && dry->get<bool>()) {
      co_return ok_json({{"ok", true}, {"dry_run", true}, {"would", row.would}, {"_hints", row.dry_hints}});
    }
  }
  emit_lifecycle(call, row.log_line, event);
  // ok means that the request was accepted, not that the machine has changed state; the note and
  // the related routes tell the caller where to look for that.
  co_return ok_json({{"ok", true}, {"message", row.message}, {"_hints", {{"note", row.note}, {"related", row.related}}}});
}

// The three handlers differ only in their row and event name. The two must be kept in step, since
// nothing checks that a row belongs to the event beside it.
control::RouteAnswer post_container_start(RouteCall& call) {
  co_return co_await lifecycle(call, start_row(), "tessaren-container-start-request");
}
control::RouteAnswer post_container_stop(RouteCall& call) {
  co_return co_await lifecycle(call, stop_row(), "tessaren-container-stop-request");
}
control::RouteAnswer post_container_restart(RouteCall& call) {
  co_return co_await lifecycle(call, restart_row(), "tessaren-container-restart-request");
}

// Emits the same event as /container-restart but has its own log line, so the log shows which
// route was called. It does not go through lifecycle and reads no body, so every call emits.
control::RouteAnswer post_container_restart_alias(RouteCall& call) {
  emit_lifecycle(call,
                 "[control] Container restart requested via /container/restart, emitting runtime-aware restart",
                 "tessaren-container-restart-request");
  co_return ok_json({{"ok", true},
                     {"message", "Workspace restart requested"},
                     {"_hints",
                      {{"note",
                        "Alias for /container-restart. Drives the same restart as the Velk menu: a stop+start of the "
                        "systemd-nspawn workspace machine."},
                       {"related", {"/container-status"}}}}});
}

// One refusal shared by the four image, volume and delete routes. It is sent as an ordinary answer
// with ok set to false, so a caller has to look at that member.
control::RouteAnswer not_applicable(RouteCall&) {
  co_return ok_json({{"ok", false},
                     {"runtime", "nspawn"},
                     {"error",
                      "not applicable: the workspace is a systemd-nspawn machine, there is no image or volume to act "
                      "on"},
                     {"_hints",
                      {{"note", "Reset the workspace with a virgin reset."},
                       {"related", {"/setup/virgin-reset", "/wsl/status", "/wsl/unregister"}}}}});
}

// Hands the probe to post_blocking and awaits it, so the coroutine is suspended instead of running
// the probe inline.
boost::asio::awaitable<json> health_object() {
  auto job = [] { return health::workspace_health_json(); };
  co_return co_await base::post_blocking("workspace-health", std::move(job));
}

// Strict test for a health flag: a missing member, a null, a number or a value that is no object
// all count as false. Looking the name up with find matters, as operator[] on a const object needs
// the key to exist.
bool true_member(const json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

control::RouteAnswer get_container_status(RouteCall&) {
  const json health = co_await health_object();
  const char* status = "not-set-up";
  // The order decides. Either sign of a live editor gives "running", even if distro_registered is
  // false or absent. With both false and distro_registered true the answer is "exited"; with none
  // of the three true, or with health that is no object, it stays "not-set-up".
  if (true_member(health, "editor_will_load") || true_member(health, "code_server_alive_in_distro")) {
    status = "running";
  } else if (true_member(health, "distro_registered")) {
    status = "exited";
  }
  co_return ok_json({{"ok", true},
                     {"runtime", "nspawn"},
                     {"status", status},
                     {"distro", "Velk-Workspace"},
                     {"health", health},
                     {"_hints",
                      {{"states", "running | exited | not-set-up (systemd-nspawn machine)."},
                       {"related", {"/container-stats", "/container-restart", "/workspace/health"}}}}});
}

control::RouteAnswer get_container_stats(RouteCall&) {
  // A cached sample is a pair of its time in milliseconds and its JSON. When there is one it is
  // the whole answer and no health probe is run.
  if (auto last = health::last_workspace_stats()) {
    json stats = std::move(last->second);
    // Members can only be added to an object: operator[] with a string key throws on an array or a
    // number. A sample of another type is sent on unchanged.
    if (stats.is_object()) {
      stats["runtime"] = "nspawn";
      stats["stats_epoch_ms"] = last->first;
    }
    co_return ok_json(stats);
  }
  const json health = co_await health_object();
  co_return ok_json({{"ok", true},
                     {"runtime", "nspawn"},
                     {"stats_pending", true},
                     {"health", health},
                     {"_hints",
                      {{"note", "No cached workspace stats yet (the editor pushes them once mounted). Health included."},
                       {"related", {"/container-status", "/workspace/health"}}}}});
}

control::RouteAnswer get_workspace_health(RouteCall&) {
  // The probe gets ten seconds. When they run out, the caller receives a complete degraded answer
  // instead of waiting on.
  auto result = co_await base::within(std::chrono::seconds(10), health_object());
  json answer;
  if (result) {
    answer = std::move(*result);
  } else {
    // editor_will_load is null here rather than false: the probe gave no result, so whether the
    // pane loads is unknown. Clients that test for true treat both alike.
    answer = {{"ok", false},
              {"status", "degraded"},
              {"error", "health probe exceeded its 10s deadline (the workspace helper may be stuck)"},
              {"editor_will_load", nullptr}};
  }
  // Hints are added to the probe's result and to the degraded answer alike, replacing any _hints
  // member already there.
  if (answer.is_object()) {
    answer["_hints"] = {
        {"note",
         "Canonical workspace-editor health. CALL THIS instead of reimplementing the machine/ss/TCP probes. "
         "editor_will_load = the VS Code pane will actually render. Mirrors /wsl/status but adds in-workspace "
         "process+listener liveness."},
        {"related", {"/wsl/status", "/wsl/unregister", "/setup/run-all", "/buildinfo"}}};
  }
  co_return ok_json(answer);
}

// Uses the cached sample only and never starts a probe, so it can be polled often. Before the
// first sample it answers ok false with the reason.
control::RouteAnswer get_workspace_stats(RouteCall&) {
  const auto last = health::last_workspace_stats();
  if (!last) {
    co_return ok_json({{"ok", false},
                       {"error", "no stats sample yet (the frontend poll hasn't produced one this session)"},
                       {"_hints",
                        {{"note",
                          "The snapshot is pushed by TD's own 1s stats poll; it appears within seconds of the main "
                          "window mounting."},
                         {"related", {"/workspace/health"}}}}});
  }
  // Both times are unsigned, so a sample stamped later than now, as after the clock is set back,
  // would wrap to a huge age. With now 2500 and a sample at 1500 the age is 1000; with now 1000
  // and a sample at 1500 it is 0.
  const uint64_t now = base::system_clock().unix_ms();
  co_return ok_json({{"ok", true},
                     {"age_ms", now > last->first ? now - last->first : 0},
                     {"stats", last->second},
                     {"_hints",
                      {{"note",
                        "Cached snapshot of the workspace CPU/RAM/disk poll (refreshed ~1s while TD runs). "
                        "stats.stats_source names where the sample came from. This endpoint never calls the workspace "
                        "helper."},
                       {"related", {"/workspace/health", "/health"}}}}});
}

}  // namespace

// Ties each route key to a plain function pointer. The four delete and pull keys share
// not_applicable, so a change there alters all four answers.
void install_stats_routes() {
  control::install_route_handlers({
      {control::keys::kPostContainerStart, &post_container_start},
      {control::keys::kPostContainerStop, &post_container_stop},
      {control::keys::kPostContainerRestart, &post_container_restart},
      {control::keys::kPostContainerRestartAlias, &post_container_restart_alias},
      {control::keys::kGetContainerStatus, &get_container_status},
      {control::keys::kGetContainerStats, &get_container_stats},
      {control::keys::kPostContainerDelete, &not_applicable},
      {control::keys::kPostContainerPullImage, &not_applicable},
      {control::keys::kPostImageDelete, &not_applicable},
      {control::keys::kPostVolumeDelete, &not_applicable},
      {control::keys::kGetWorkspaceHealth, &get_workspace_health},
      {control::keys::kGetWorkspaceStats, &get_workspace_stats},
  });
}

}  // namespace td::workspace
