/*
 * Serves the control API's set-up routes: status, state, flags and triggers, the commands to the
 * set-up panel, the wipe and the countdown overlay. Most handlers read or atomically write small
 * files in the program's folder and answer JSON; those that concern the panel also send events to
 * the page and run a script in the main window. Work that may run is not started here: a handler
 * shows the panel, pauses, and then sends an event or writes a trigger file. The handlers reach
 * their clock, options and queries through one installed owner, which must be set before a request
 * arrives.
 */
#include "setup/setup_state_routes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/container_binding.h"
#include "control/dispatcher.h"
#include "net/http_client.h"
#include "setup/scripts.h"
#include "shell/app_shell.h"
#include "shell/script_call.h"
#include "webview/eval/frame_eval.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/machine_queries.h"

namespace td::setup {
namespace fs = std::filesystem;
using nlohmann::json;
using control::DispatchResult;
using control::RouteCall;
using control::ok_json;
using Awaitable = boost::asio::awaitable<DispatchResult>;

namespace {

constexpr std::string_view kStepPrefix = "/setup/step/";
// Both limits count bytes, not characters, so an id in a non-Latin script reaches its limit with
// fewer letters.
constexpr std::size_t kMaxStepIdBytes = 128;
constexpr std::size_t kMaxFlagNameBytes = 64;
// The same five words stand in setup_commands.cpp as kPhaseWords; the two lists must change
// together, or the page command and this route accept different states.
constexpr std::array<std::string_view, 5> kPhases = {"docker", "platform", "auth-connectivity", "vscode", "claude"};
constexpr std::string_view kShowPanelScript = "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true)";
// The label of the main window; scripts and focus calls go to it only after it was found among the
// open windows.
constexpr std::string_view kMainView = "td";

// The routes' handlers are plain functions: they reach what install_setup_state_routes was handed
// through here.
std::atomic<SetupStateRoutes*>& installed_routes() {
  // The program has one set of set-up state routes, handed in once from entry/.
  static std::atomic<SetupStateRoutes*> routes{nullptr};
  return routes;
}
// There is no null check, so a handler must not run before install_setup_state_routes has stored
// the owner. The acquire pairs with the release there, which makes the owner's contents visible to
// this thread.
const SetupStateRoutes& routes() { return *installed_routes().load(std::memory_order_acquire); }

std::uint64_t unix_seconds() { return routes().clock().unix_ms() / 1000; }

// Looks at the name itself without following a link, so a dangling link counts as existing. A
// look-up that fails counts as absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Only a real JSON boolean is taken: "true" or 1 gives the fallback, as does a body that is no
// object.
bool bool_member(const json& body, const char* name, bool fallback = false) {
  if (!body.is_object()) return fallback;
  const auto it = body.find(name);
  return it != body.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A negative number, a fraction or a string reads as 0, the same as a missing member.
std::uint64_t unsigned_member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Without an app there is no page to tell; the event is dropped and the caller is not informed.
void emit(const RouteCall& call, std::string_view event, const json& payload) {
  if (call.app) call.app->emit(event, payload);
}

// Whether the main window's web view exists; its script runs with any error ignored.
boost::asio::awaitable<bool> eval_in_main_view(const RouteCall& call, std::string script) {
  if (!call.app) co_return false;
  const auto labels = co_await call.app->window_labels_async();
  // The windows are listed first, so the caller can tell "no main window" from "the script was
  // sent". True does not mean that the script worked.
  if (std::find(labels.begin(), labels.end(), kMainView) == labels.end()) co_return false;
  (void)co_await call.app->eval_async(std::string(kMainView), std::move(script));
  co_return true;
}

std::expected<void, std::string> write_state(std::string_view state) {
  return base::write_file_atomic(base::dirs_path("setup-state.txt"), state, 0644);
}

// Written as a whole file under a temporary name and renamed, so the watcher and the page never
// read half a record.
void write_trigger(const char* name, const json& record) {
  // A failure is logged and not returned, so the handlers answer the same whether or not the
  // record reached the disk.
  if (auto written = base::write_file_atomic(base::dirs_path(name), control::json_text(record), 0644); !written) {
    base::log("[control] could not write {}: {}", name, written.error());
  }
}

// ---- Set-up state, flags and triggers ----

Awaitable get_setup_status(RouteCall&) {
  const std::string container_name = control::get_container_name();
  // The machine queries may block, so they run on the blocking pool. A query that fails counts as
  // "no". The liveness check over HTTP is made only for a registered machine that is not listed as
  // running, so it can turn "stopped" into "running" but never the reverse.
  auto ask = [queries = routes().queries(), http_liveness = routes().liveness().http_liveness] {
    const bool registered = queries.registered().value_or(false);
    bool running = registered && queries.listed_running().value_or(false);
    if (registered && !running) running = http_liveness() == workspace::HttpLiveness::alive;
    return std::pair{registered, running};
  };
  const auto facts = co_await base::post_blocking("setup-status", std::move(ask));
  const auto [registered, running] = facts;

  const bool token_exists = file_exists(base::dirs_path("tessaren-session.txt"));
  json volume_name = nullptr;
  if (const auto text = base::read_text_file(base::dirs_path_pub("container-name.txt"))) {
    // The volume name is the second line of the file. "ws\nvol\n" gives "vol", and a carriage
    // return at the end of the line is dropped.
    const auto first_end = text->find('\n');
    if (first_end != std::string::npos) {
      std::string_view second(*text);
      second.remove_prefix(first_end + 1);
      if (const auto end = second.find('\n'); end != std::string_view::npos) second = second.substr(0, end);
      if (!second.empty() && second.back() == '\r') second.remove_suffix(1);
      // An empty second line differs from none: "ws\n\n" gives an empty string because text
      // follows the first line break, while "ws\n" leaves the name null.
      if (!second.empty() || first_end + 1 < text->size()) volume_name = std::string(second);
    }
  }

  // A missing, broken or non-object progress file leaves an empty object, so the members read from
  // it below fall back to 0 or an empty string.
  json progress = json::object();
  if (const auto text = base::read_text_file(base::dirs_path("setup-progress.json"))) {
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_object()) progress = std::move(parsed);
  }
  const std::string phase = string_member(progress, "phase");
  // Capped so that a record with 130 still answers 100. Negative values have already become 0 in
  // unsigned_member.
  const std::uint64_t pull_percent = std::min<std::uint64_t>(unsigned_member(progress, "pull_percent"), 100);
  std::string message;
  // A recorded phase takes precedence over the machine's facts: while one is set, the message is
  // the recorded one, even if it is empty.
  if (!phase.empty()) {
    message = string_member(progress, "message");
  } else if (registered) {
    message = running ? "Running" : "Workspace stopped";
  } else {
    message = "No workspace machine: ready to set up";
  }

  // Several members carry the same fact under different names: image_cached, container_exists and
  // volume_exists all repeat registered. A client cannot learn from them that one part is there
  // and another is not.
  co_return ok_json({{"runtime", "nspawn"},
                     {"distro", "Velk-Workspace"},
                     {"distro_registered", registered},
                     {"distro_running", running},
                     {"image_cached", registered},
                     {"container_exists", registered},
                     {"volume_exists", registered},
                     {"image_name", "Velk-Workspace"},
                     {"container_name", container_name},
                     {"container_id", ""},
                     {"container_created", ""},
                     {"container_running", running},
                     {"volume_name", volume_name},
                     {"token_exists", token_exists},
                     {"setup_phase", phase},
                     {"pull_bytes", unsigned_member(progress, "pull_bytes")},
                     {"pull_total", unsigned_member(progress, "pull_total")},
                     {"pull_percent", pull_percent},
                     {"message", message},
                     {"_hints",
                      {{"note",
                        "Composite setup snapshot for the systemd-nspawn workspace machine plus auth state. Poll "
                        "during setup to track progress. The container/image/volume fields mirror the machine's "
                        "state and are kept for API compatibility."},
                       {"related", {"/container-status", "/wsl/status", "/setup/state", "/workspace/health"}}}}});
}

Awaitable get_setup_state(RouteCall&) {
  // A missing or blank file reads as "never-run". Other text is passed on trimmed but unchecked,
  // so the answer may be a word that POST would refuse. The page command of the same name derives
  // its state instead, and the two can differ.
  std::string state = "never-run";
  if (const auto text = base::read_text_file(base::dirs_path("setup-state.txt"))) {
    const std::string_view trimmed = base::trim(*text);
    if (!trimmed.empty()) state = std::string(trimmed);
  }
  co_return ok_json({{"ok", true},
                     {"state", state},
                     {"_hints",
                      {{"note",
                        "Setup state: 'never-run' | 'in-progress' | 'complete' | 'error'. POST /setup/state to "
                        "update. POST /setup/run-all to re-trigger full setup."},
                       {"related", {"/setup-status", "/setup/trigger", "/setup/run-all"}}}}});
}

// "incomplete:claude" is accepted. "incomplete:" leaves an empty phase, which is not in the list,
// and "Complete" fails because the comparison is exact.
bool state_accepted(std::string_view state) {
  if (state == "never-run" || state == "complete") return true;
  constexpr std::string_view incomplete = "incomplete:";
  if (!state.starts_with(incomplete)) return false;
  state.remove_prefix(incomplete.size());
  return std::find(kPhases.begin(), kPhases.end(), state) != kPhases.end();
}

// Only a body that cannot be read becomes a route error. A missing or invalid state goes out
// through ok_json with an "error" member, so a client has to look into the answer and not just at
// its arrival.
Awaitable post_setup_state(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string state = body->is_object() ? string_member(*body, "state") : std::string();
  if (state.empty()) co_return ok_json({{"error", "missing 'state' field"}});
  if (!state_accepted(state)) {
    std::string phases;
    for (const auto phase : kPhases) phases += fmt::format("{}\"{}\"", phases.empty() ? "" : ", ", phase);
    co_return ok_json({{"error", fmt::format("Invalid state '{}'. Must be 'never-run', 'complete', or "
                                             "'incomplete:{{phase}}' where phase is one of [{}]",
                                             state, phases)}});
  }
  // Written only after the check, so a refused state leaves the stored one in place. This is the
  // same file the page command set_setup_state writes.
  if (auto written = write_state(state); !written) {
    co_return ok_json({{"error", "Failed to write: " + written.error()}});
  }
  base::log("[control] Setup state set to: {}", state);
  co_return ok_json({{"ok", true},
                     {"state", state},
                     {"_hints",
                      {{"note",
                        "Sets the setup state. Valid values: 'never-run', 'complete', or 'incomplete:<phase>' where "
                        "phase is docker/platform/auth-connectivity/vscode/claude."},
                       {"related", {"/setup/state", "/setup/force-close", "/setup/run-step", "/setup/run-all"}}}}});
}

Awaitable post_force_close(RouteCall& call) {
  // The file is written before the event goes out, so a page that reads the state again on hearing
  // the event finds "complete". Only the state changes here; a step already running is not stopped
  // by this handler.
  if (auto written = write_state("complete"); !written) {
    co_return ok_json({{"error", "Failed to write: " + written.error()}});
  }
  base::log("[control] Setup force-closed (state set to complete)");
  emit(call, "setup-progress", {{"force_closed", true}, {"state", "complete"}});
  co_return ok_json({{"ok", true},
                     {"state", "complete"},
                     {"_hints",
                      {{"note",
                        "Force-closes the setup panel by setting state to 'complete'. Also emits a setup-progress "
                        "event to the frontend. Use when the user wants to skip remaining setup steps."},
                       {"related", {"/setup/state", "/setup/run-step", "/setup/run-all"}}}}});
}

Awaitable get_setup_flags(RouteCall&) {
  json flags = json::object();
  if (const auto text = base::read_text_file(base::dirs_path("setup-flags.json"))) {
    // A byte order mark at the start would make the parse fail, so it is removed first. A text
    // that is no JSON answers as an empty set of flags.
    json parsed = json::parse(base::strip_bom(*text), nullptr, false);
    if (!parsed.is_discarded()) flags = std::move(parsed);
  }
  co_return ok_json(
      {{"ok", true},
       {"flags", flags},
       {"_hints",
        {{"note",
          R"(Opt-in behavior flags (default false when absent). assisted_signin = auth captions + UIA/tab-enter clicking during Velk/Claude auth (OFF for release). POST {"assisted_signin": true} to change; read at use time, no restart.)"},
         {"related", {"/setup/state"}}}}});
}

Awaitable post_setup_flags(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Collects what was really taken. From {"assisted_signin": true, "x": 1} it holds just
  // assisted_signin, since 1 is no boolean; the skipped names raise no error, so a caller must
  // compare this with what was sent.
  json applied = json::object();
  if (body->is_object()) {
    for (const auto& [name, value] : body->items()) {
      if (!value.is_boolean()) continue;
      // The store logs the name as sent, so only plain names get that far.
      if (!setup_flag_name_ok(name)) continue;
      base::set_setup_flag(name, value.get<bool>());
      applied[name] = value;
    }
  }
  co_return ok_json({{"ok", true}, {"applied", applied}});
}

Awaitable get_setup_trigger(RouteCall&) {
  // The hints are built first because two answers use them: the one for no trigger, which holds
  // nothing else, and the one for a stored trigger.
  const json hints = {{"note",
                       "Trigger file for setup actions (polled by frontend). Empty object means no pending trigger. "
                       "DELETE /setup/trigger to clear."},
                      {"related", {"/setup/state", "/setup/run-all", "/setup-status"}}};
  const auto text = base::read_text_file(base::dirs_path("setup-trigger.json"));
  if (!text) co_return ok_json({{"_hints", hints}});
  json parsed = json::parse(*text, nullptr, false);
  // A file that is there but cannot be parsed answers null, which keeps it apart from "no trigger
  // pending". Hints can be added to an object only, so any other value goes out bare.
  if (parsed.is_discarded()) parsed = nullptr;
  if (parsed.is_object()) parsed["_hints"] = hints;
  co_return ok_json(parsed);
}

Awaitable delete_setup_trigger(RouteCall&) {
  std::error_code ec;
  // Removing a file that is already gone is no error, so a page may acknowledge the same trigger
  // twice and get the same answer.
  fs::remove(base::dirs_path("setup-trigger.json"), ec);
  co_return ok_json({{"ok", true},
                     {"deleted", true},
                     {"_hints",
                      {{"note",
                        "Deletes the setup trigger file. The frontend polls GET /setup/trigger as an event fallback; "
                        "deleting it acknowledges the trigger."},
                       {"related", {"/setup/trigger", "/setup/run-step", "/setup/state"}}}}});
}

Awaitable post_setup_step(RouteCall& call) {
  // The id is checked before the body is read, so a bad path is answered without waiting for the
  // body.
  const auto id = step_id_from_path(call.path);
  if (!id) co_return ok_json({{"ok", false}, {"error", "missing or malformed step id, use POST /setup/step/<id>"}});
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const bool continue_after = bool_member(*body, "continue_after");
  const bool dry_run = bool_member(*body, "dry_run");
  base::log("[control] /setup/step/{} continue_after={} dry_run={}", *id, continue_after, dry_run);
  // The flag chooses the event here and the action in the record below, and the two must agree:
  // true gives "setup-run-from" with "run_from", false gives "setup-run-step" with "run_step".
  const std::string event = continue_after ? "setup-run-from" : "setup-run-step";

  // Returns before the first event, script or file, so a dry run changes nothing beyond its log
  // line.
  if (dry_run) {
    co_return ok_json(
        {{"ok", true},
         {"dry_run", true},
         {"would", fmt::format("Force panel visible, wait 1.5s for mount, emit '{}' event for step '{}'.", event, *id)},
         {"step_id", *id},
         {"continue_after", continue_after},
         {"_hints",
          {{"ui_contract", "Panel is force-shown before the event so the user sees the step running. Required by spec."},
           {"continue_after",
            "If true, runs every subsequent step in step_defs order until one fails or the end is reached."},
           {"polling", "Poll install-steps.json under ~/.config/tessaren-desktop to track per-step status."},
           {"related", {"/setup/run-all", "/setup/state", "/setup/panel/show"}}}}});
  }

  emit(call, "setup-panel-show", json::object());
  // Reports whether the main window was found, not whether the panel appeared. Without the window
  // the step event and the records still follow.
  bool panel_shown = false;
  if (call.app) {
    const auto labels = co_await call.app->window_labels_async();
    panel_shown = std::find(labels.begin(), labels.end(), kMainView) != labels.end();
    if (panel_shown) {
      // Bringing the window forward is a courtesy: the step runs whether or not it worked.
      (void)co_await call.app->focus_window_async(std::string(kMainView));
      (void)co_await call.app->show_window_async(std::string(kMainView));
      (void)co_await call.app->eval_async(
          std::string(kMainView),
          "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true); window.__tdLastStepTrigger = { id: '' + "
          "(window.__tdLastStepTrigger?.id || ''), ts: Date.now() };");
    }
  }
  // The pause lets the page mount the panel. Sent at once, the event could arrive before the panel
  // listens, and the step would then depend on the trigger files alone.
  co_await routes().clock().sleep_for(routes().options().step_panel_mount);
  emit(call, event, {{"step_id", *id}});

  const json record = {{"action", continue_after ? "run_from" : "run_step"}, {"step_id", *id}, {"ts", unix_seconds()}};
  // GET and DELETE /setup/trigger work on this first file, which the page polls when an event was
  // missed. The second holds the same record under its own name, so clearing the first leaves it
  // in place.
  write_trigger("setup-trigger.json", record);
  write_trigger("setup-trigger-backend.json", record);

  co_return ok_json({{"ok", true},
                     {"step_id", *id},
                     {"continue_after", continue_after},
                     {"panel_shown", panel_shown},
                     {"event_emitted", event},
                     {"_hints",
                      {{"note", "Step is now running. Panel was force-shown 1.5s before the trigger."},
                       {"track", "Poll install-steps.json or GET /setup/state to know when it finishes."},
                       {"if_nothing_runs",
                        "Webview may not have mounted SetupPanel yet (e.g. login screen). Resolve auth, then retry."},
                       {"continue_after_semantics",
                        "true = run this step then iterate forward through step_defs; stops on first failure."}}}});
}

// One route that is refused, with the text that says why and the way to use instead. The route key
// is kept so that a request can be matched by its path.
struct Refusal {
  control::RouteKey route;
  const char* error;
  const char* use_instead;
};

constexpr std::array<Refusal, 4> kRefusals = {{
    {control::keys::kPostSetupRunAll,
     "Refused: setup steps must run with the UI visible. Run them from the Setup panel (it shows live per-step "
     "progress), or relaunch TD to auto-run the cascade. There is no headless run-all.",
     "Setup panel (run/resume button), or relaunch TD"},
    {control::keys::kPostSetupRunStep,
     "Refused: setup steps must run with the UI visible. Use the Setup panel (per-step run/retry, with live "
     "progress), or relaunch TD to resume the cascade.",
     "Setup panel (per-step run/retry), or relaunch TD"},
    {control::keys::kPostSetupVirginReset,
     "Refused: virgin reset must be UI-visible (panel + checkboxes + progress before anything is deleted). Use the "
     "Virgin Reset section in the Setup panel, or POST /setup/panel/run-virgin-reset.",
     "/setup/panel/run-virgin-reset"},
    {control::keys::kPostVirginReset,
     "Refused: virgin reset must be UI-visible. Use the Virgin Reset section in the Setup panel, or POST "
     "/setup/panel/run-virgin-reset.",
     "/setup/panel/run-virgin-reset"},
}};

// One handler serves all four refused routes and tells them apart by the path. A route installed
// with this handler but without a row in the table would get the "unknown" answer.
Awaitable refuse_headless(RouteCall& call) {
  for (const auto& refusal : kRefusals) {
    if (call.path != refusal.route.path) continue;
    base::log("[control] REFUSED {} (deprecated headless trigger)", refusal.route.path);
    co_return control::refused_json(refusal.error, refusal.use_instead);
  }
  co_return control::not_found_json("unknown refused route");
}

// ---- The set-up panel ----

struct PanelRow {
  control::RouteKey route;
  const char* log_line;
  // Up to two events, sent in this order; a null slot is skipped. The rows that only open or close
  // the virgin section send none and work through their script alone.
  std::array<const char*, 2> events;
  const char* script;
  const char* action;
};

// Each script tests that the page has defined the setter before calling it, so it does nothing on
// a page that has not got that far. The size is fixed at five: a new panel route needs a larger
// count, a row here and an entry in the handler list at the end.
constexpr std::array<PanelRow, 5> kPanelRows = {{
    {control::keys::kPostSetupPanelShow, "[control] Panel show requested", {"setup-panel-show", nullptr},
     "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true)", "emitted setup-panel-show + eval setter"},
    {control::keys::kPostSetupPanelHide, "[control] Panel hide requested", {"setup-panel-hide", nullptr},
     "window.__tdSetSetupPanel && window.__tdSetSetupPanel(false)", "emitted setup-panel-hide + eval setter"},
    {control::keys::kPostSetupPanelShowVirginReset, "[control] Show virgin reset menu requested",
     {"setup-panel-show", "setup-show-virgin-reset"},
     "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true); setTimeout(() => window.__tdSetVirginMenu && "
     "window.__tdSetVirginMenu(true), 100);",
     "show panel + show virgin (eval+events)"},
    {control::keys::kPostSetupPanelVirginShow, "[control] Show virgin section only", {nullptr, nullptr},
     "window.__tdSetVirginMenu && window.__tdSetVirginMenu(true)", "eval __tdSetVirginMenu(true)"},
    {control::keys::kPostSetupPanelVirginHide, "[control] Hide virgin section", {nullptr, nullptr},
     "window.__tdSetVirginMenu && window.__tdSetVirginMenu(false)", "eval __tdSetVirginMenu(false)"},
}};

Awaitable post_panel(RouteCall& call) {
  for (const auto& row : kPanelRows) {
    if (call.path != row.route.path) continue;
    base::log("{}", row.log_line);
    // The events go first and the script second. Both ask for the same display, so a page that
    // misses one can still follow the other. The answer is ok even without a main window.
    for (const char* event : row.events) {
      if (event) emit(call, event, json::object());
    }
    (void)co_await eval_in_main_view(call, row.script);
    co_return ok_json({{"ok", true}, {"action", row.action}});
  }
  co_return control::not_found_json("unknown panel route");
}

Awaitable post_set_virgin_options(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Both body shapes work: {"options": {"volume": false}} and {"volume": false} send the page the
  // same thing. The values are passed on unchecked, and no defaults are added, unlike in the run
  // route below.
  json options = *body;
  if (body->is_object()) {
    if (const auto it = body->find("options"); it != body->end()) options = *it;
  }
  base::log("[control] Set virgin options: {}", control::json_text(options));
  emit(call, "setup-set-virgin-options", options);
  co_return ok_json({{"ok", true}, {"options", options}});
}

// The defaults in the order the panel lists them; the caller's members replace or add.
json merged_virgin_options(const json& body) {
  // By default the two tokens are kept and the rest is cleared. A body of {"options": {"volume":
  // false}} keeps the volume too and leaves the other defaults alone. Only an object under
  // "options" counts; members at the top level are ignored here.
  json options = {{"confirmed_destructive", true}, {"container", true},
                                    {"volume", true},                {"install_state", true},
                                    {"webview_storage", true},       {"reset_vscode_display", true},
                                    {"velk_token", false},           {"claude_token", false}};
  if (body.is_object()) {
    if (const auto it = body.find("options"); it != body.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) options[key] = value;
    }
  }
  return options;
}

Awaitable post_run_virgin_reset(RouteCall& call) {
  base::log("[control] Run virgin reset (UI-visible) requested");
  auto body = co_await call.json_body();
  // A body lost to a broken connection is an empty one: the reset was asked for either way.
  const json given = body ? *body : json();
  const json options = merged_virgin_options(given);
  // The merged set is what gets logged, shown and recorded, so the page's checkboxes and the
  // trigger carry the same choices.
  base::log("[control] virgin-reset options: {}", control::json_text(options));
  emit(call, "setup-panel-show", json::object());
  emit(call, "setup-set-virgin-options", options);
  (void)co_await eval_in_main_view(call,
                                   "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true); setTimeout(() => "
                                   "window.__tdSetVirginMenu && window.__tdSetVirginMenu(true), 150);");
  // The trigger is written after the pause, so that the panel with its choices is on screen before
  // the record can start the reset. Writing it earlier would let the deleting begin unseen.
  co_await routes().clock().sleep_for(routes().options().virgin_panel_shown);
  json record = {{"action", "virgin_reset"}, {"options", options}, {"ts", unix_seconds()}};
  // Only the backend's file is written, so GET /setup/trigger does not show this reset.
  write_trigger("setup-trigger-backend.json", record);
  co_return ok_json(
      {{"ok", true}, {"action", "showed panel + virgin checkboxes, paused, then wrote virgin_reset trigger"}});
}

Awaitable post_wipe_keep_auth(RouteCall& call) {
  base::log("[control] wipe-keep-auth: synchronous wipe starting");
  // Taken before the wipe, because container-name.txt is among the files deleted below.
  const std::string container_was = control::get_container_name();
  const std::string banner =
      shell::script_call(wipe_banner_script(), json{{"title", "\U0001F501 Wiping workspace setup state (keep auth)..."}});
  (void)co_await eval_in_main_view(call, banner);
  // Gives the banner time to be seen. The deletion follows whether or not there was a window to
  // show it in.
  co_await routes().clock().sleep_for(routes().options().wipe_banner_shown);

  json lines = json::array();
  // The files are handled one by one and a failure is recorded without stopping the rest, so a
  // wipe can be partial; the log lines tell which files went. A missing file counts as skipped,
  // which lets the wipe be repeated.
  for (const char* name : {"install-steps.json", "setup-state.txt", "container-name.txt"}) {
    const fs::path path = base::dirs_path(name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
      lines.push_back(fmt::format("skip {} (not present)", name));
    } else if (fs::remove(path, ec); ec) {
      lines.push_back(fmt::format("FAIL delete {}: {}", name, ec.message()));
    } else {
      lines.push_back(fmt::format("deleted {}", name));
    }
  }
  // Looked up after the wipe. Neither file is in the list above, so false here means that there
  // was none to keep.
  const bool session_kept = file_exists(base::dirs_path("tessaren-session.txt"));
  const bool claude_kept = file_exists(base::dirs_path("replay-claude-credentials.json"));
  base::log("[control] wipe-keep-auth done, {} log entries, session_kept={}, claude_kept={}", lines.size(),
            session_kept, claude_kept);
  co_return ok_json({{"ok", true},
                     {"container_was", container_was},
                     {"log", lines},
                     {"session_token_kept", session_kept},
                     {"claude_creds_kept", claude_kept}});
}

// One POST to the control API's own /iframe-eval: the answer's text whatever its status.
std::expected<std::string, std::string> iframe_eval_text(const base::PortConfig& ports, const std::string& script,
                                                         std::uint64_t index, std::chrono::milliseconds limit) {
  // The index picks the page context the script runs in. The callers search the returned text
  // themselves, since an answer that arrives may still report a failed evaluation.
  const json body = {{"contextIndex", index}, {"js", script}};
  // Always our own loopback listener, whatever host name the port file holds.
  return net::post_json(fmt::format("http://{}:{}/iframe-eval", ports.loopback_host(), ports.control),
                        control::json_text(body), limit);
}

// The script goes first through /iframe-eval and, where no context answers there, through the
// frame bus. Either way it counts as shown only when the script's own reply says so.
Awaitable post_countdown(SetupStateRoutes& owner, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // These defaults stay when a member is missing or of the wrong kind: -3, 2.5 and "3" all leave 5
  // seconds.
  std::uint64_t seconds = 5;
  std::string message = "Starting setup...";
  if (body->is_object()) {
    if (const auto it = body->find("seconds"); it != body->end() && it->is_number_unsigned()) {
      seconds = it->get<std::uint64_t>();
    }
    if (const auto it = body->find("message"); it != body->end() && it->is_string()) message = it->get<std::string>();
  }
  base::log("[control] Countdown {}s: {}", seconds, message);
  std::string script = shell::script_call(countdown_script(), {{"seconds", seconds}, {"message", message}});

  // Runs off the control server's threads: its own connections answer the requests meanwhile.
  // Nothing comes of it where no context answers the page-evaluation route at all (no debugging
  // protocol behind it): the overlay then goes to the main page through the frame bus instead.
  auto inject = [script, limit = owner.options().countdown_request]()
      -> std::optional<std::expected<std::string, std::string>> {
    const base::PortConfig ports = base::get_runtime_ports();
    // The context used when at least one answered ok but none named itself the main page.
    std::uint64_t chosen = 2;
    bool any_context = false;
    // Tries contexts 0 to 7 one after the other and stops at the main page. Every request may take
    // up to the limit, so with the injection itself the worst case is about nine limits.
    for (std::uint64_t index = 0; index < 8; ++index) {
      const auto answer =
          iframe_eval_text(ports, "window.location.href.includes('1420') ? 'td-main' : 'other'", index, limit);
      const json parsed = answer ? json::parse(*answer, nullptr, false) : json();
      any_context = any_context || base::json_true(parsed, "ok");
      // Searches the raw text of the answer, so the marker is found however deep in the JSON it
      // sits.
      if (answer && answer->find("td-main") != std::string::npos) {
        chosen = index;
        break;
      }
    }
    // An empty optional means "no context at all" and sends the caller to the frame bus. An error
    // inside the optional means that a context was there but the injection failed, and that is
    // reported without a second try.
    if (!any_context) return std::nullopt;
    return iframe_eval_text(ports, script, chosen, limit);
  };
  auto probed = co_await base::post_blocking("setup-countdown", std::move(inject));
  std::expected<std::string, std::string> answer = std::unexpected(std::string());
  if (probed) {
    answer = std::move(*probed);
  } else {
    // The script can be moved here because the probing work holds its own copy and has already
    // finished.
    auto shown = co_await webview::frame_bus_eval_in_target(owner.frames(), base::get_runtime_ports(), "shell",
                                                            std::nullopt, std::nullopt, std::nullopt, std::move(script));
    if (!shown) {
      co_return ok_json({{"ok", false}, {"error", "the main page did not take the countdown: " + shown.error()}});
    }
    // A string is taken as it is and any other value as its JSON text, so the search for the
    // marker below works on both roads.
    answer = shown->value.is_string() ? shown->value.get<std::string>() : shown->value.dump();
  }
  if (!answer) co_return ok_json({{"ok", false}, {"error", "iframe-eval failed: " + answer.error()}});
  // The arrival of an answer is not enough: the script could have failed inside the page. Only its
  // own "countdown-started" marker counts as success; otherwise the start of the answer is
  // returned as the detail.
  if (answer->find("countdown-started") == std::string::npos) {
    co_return ok_json({{"ok", false},
                       {"error", "countdown injection failed"},
                       {"detail", std::string(base::utf8_prefix(*answer, 200))}});
  }
  co_return ok_json({{"ok", true},
                     {"seconds", seconds},
                     {"message", message},
                     {"_hints",
                      {{"note",
                        "Shows a fullscreen countdown overlay in the TD main window. Auto-removes after countdown "
                        "completes. Uses iframe-eval to inject into the correct context."},
                       {"related", {"/setup/run-step", "/setup/run-all", "/setup/state"}}}}});
}

}  // namespace

// Takes the id from the path, or nothing when it is unfit for events, logs and trigger records.
// "/setup/step/docker" gives "docker" and "/setup/step//setup/step/docker" does too, since a
// repeated prefix is stripped. "/setup/step/" and "/setup/step/a/b" give nothing.
std::optional<std::string> step_id_from_path(std::string_view path) {
  if (!path.starts_with(kStepPrefix)) return std::nullopt;
  while (path.starts_with(kStepPrefix)) path.remove_prefix(kStepPrefix.size());
  if (path.empty() || path.size() > kMaxStepIdBytes || path.find('/') != std::string_view::npos) return std::nullopt;
  const bool control_char = std::any_of(path.begin(), path.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would pass as smaller
    // than 0x20. The cast keeps such ids acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control_char) return std::nullopt;
  return std::string(path);
}

// Letters, digits, underscore, dot and hyphen, 1 to 64 bytes. The ranges are spelled out so that
// the locale has no say: "assisted_signin" passes, while "a b", an empty name or one with a line
// break does not.
bool setup_flag_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxFlagNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

void install_setup_state_routes(SetupStateRoutes& owner) {
  // Stored before the handlers are installed, so that no request can find the pointer still null.
  // The owner is kept by address and must live as long as the routes do.
  installed_routes().store(&owner, std::memory_order_release);
  // Several routes share refuse_headless or post_panel, which look the path up in their own
  // tables, so an entry here needs its row there. The countdown gets the owner bound as an
  // argument instead of reading it through routes(), because it needs the owner's frames.
  control::install_route_handlers({
      {control::keys::kGetSetupStatus, &get_setup_status},
      {control::keys::kGetSetupState, &get_setup_state},
      {control::keys::kPostSetupState, &post_setup_state},
      {control::keys::kPostSetupForceClose, &post_force_close},
      {control::keys::kGetSetupFlags, &get_setup_flags},
      {control::keys::kPostSetupFlags, &post_setup_flags},
      {control::keys::kGetSetupTrigger, &get_setup_trigger},
      {control::keys::kDeleteSetupTrigger, &delete_setup_trigger},
      {control::keys::kPostSetupStepFamily, &post_setup_step},
      {control::keys::kPostSetupRunAll, &refuse_headless},
      {control::keys::kPostSetupRunStep, &refuse_headless},
      {control::keys::kPostSetupVirginReset, &refuse_headless},
      {control::keys::kPostVirginReset, &refuse_headless},
      {control::keys::kPostSetupPanelShow, &post_panel},
      {control::keys::kPostSetupPanelHide, &post_panel},
      {control::keys::kPostSetupPanelShowVirginReset, &post_panel},
      {control::keys::kPostSetupPanelVirginShow, &post_panel},
      {control::keys::kPostSetupPanelVirginHide, &post_panel},
      {control::keys::kPostSetupPanelSetVirginOptions, &post_set_virgin_options},
      {control::keys::kPostSetupPanelRunVirginReset, &post_run_virgin_reset},
      {control::keys::kPostSetupPanelWipeKeepAuth, &post_wipe_keep_auth},
      {control::keys::kPostSetupCountdown, control::bind_route(&post_countdown, owner)},
  });
}

}  // namespace td::setup
