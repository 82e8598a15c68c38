/*
 * Answers control requests about the workspace migration and about updates, keeping no state of
 * its own between calls. The migration handlers record the person's answer through `health::` and
 * report back at once. The update handlers emit an event for the windows and answer without
 * waiting, so their answer tells nothing of how the work ended; `get_updater_status` is where a
 * caller reads that, from a file. A body that cannot be read becomes the route's error, while a
 * request refused for its content is an ordinary JSON answer with `ok` false.
 */
#include "control/update_routes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "control/answers.h"
#include "core/health/health.h"
#include "shell/app_shell.h"

namespace td::control::routes {
namespace {

using nlohmann::json;
using Awaitable = boost::asio::awaitable<DispatchResult>;

// The event goes out to every window; its work is not awaited, and a failed emit changes nothing
// in the answer.
void emit(RouteCall& call, std::string_view event) {
  // Without an app there is no window to tell: the event is dropped and the caller carries on.
  if (!call.app) return;
  try {
    call.app->emit(event, json::object());
  } catch (...) {
  }
}

// Sends the event and answers that it went out.
json triggered(RouteCall& call, std::string_view event, const char* note, json related) {
  emit(call, event);
  // nlohmann::json turns a list of name-value pairs into an object and a list of plain strings
  // into an array, so a caller's {"/updater/status", "/updater/install"} arrives as an array.
  return {{"ok", true}, {"triggered", true}, {"_hints", {{"note", note}, {"related", std::move(related)}}}};
}

// The consent card's answers name the target image version; anything but a non-empty text is
// refused before anything is recorded.
Awaitable migration_card(RouteCall& call, void (*record)(const std::string&)) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string expected;
  if (body->is_object()) {
    // The type is tested before the read because `get<std::string>()` throws on any other type.
    // {"expected": 5}, {"expected": ""}, a missing field and a body that is no object all leave
    // the text empty and meet the same refusal.
    if (auto it = body->find("expected"); it != body->end() && it->is_string()) expected = it->get<std::string>();
  }
  if (expected.empty()) {
    co_return ok_json({{"ok", false}, {"error", "expected (the target image version) is required"}});
  }
  // Recorded before the state is read below, so that the answer already reflects this choice.
  record(expected);
  co_return ok_json({{"ok", true}, {"state", health::migration_nag_state(expected, base::system_clock())}});
}

// These two wrappers give both health calls the one signature `migration_card` takes, and supply
// the clock.
void record_card_approved(const std::string& expected) { health::migration_nag_approved(expected, base::system_clock()); }
void record_card_dismissed(const std::string& expected) {
  health::migration_nag_dismissed(expected, base::system_clock());
}

}  // namespace

// The pending pair is read before the approval is set, so the log and the answer show what stood
// when the person agreed. It is only reported: the approval is set even when nothing is pending.
Awaitable post_migration_approve(RouteCall&) {
  const auto pending = health::pending_migration();
  health::set_migration_approval(true);
  const std::string shown = pending ? fmt::format("Some(({}, {}))", base::debug_form(pending->first),
                                                  base::debug_form(pending->second))
                                    : std::string("None");
  base::log("[control] workspace migration APPROVED by user (pending: {}), next start may migrate", shown);
  // Stays null when nothing is pending, so the answer always has a "pending" field.
  json pending_json = nullptr;
  if (pending) pending_json = {{"installed", pending->first}, {"expected", pending->second}};
  co_return ok_json({{"ok", true},
                     {"approved", true},
                     {"pending", pending_json},
                     {"_hints",
                      {{"note", "One-shot. Now trigger /container-restart (or Start) to run the migration."},
                       {"related", {"/container-restart", "/container-status"}}}}});
}

Awaitable post_migration_decline(RouteCall&) {
  // The same setter as the approval, with false; the pending migration is not looked up here.
  health::set_migration_approval(false);
  base::log("[control] workspace migration DECLINED by user, staying on the installed image");
  co_return ok_json({{"ok", true}, {"approved", false}});
}

Awaitable post_migration_card_approved(RouteCall& call) {
  co_return co_await migration_card(call, &record_card_approved);
}

Awaitable post_migration_card_dismissed(RouteCall& call) {
  co_return co_await migration_card(call, &record_card_dismissed);
}

Awaitable post_updater_check(RouteCall& call) {
  co_return ok_json(triggered(
      call, "updater-check-now",
      "Runs the same check the supervisor runs every 4h, then background-stages any update found. Poll GET "
      "/updater/status; update_available tells you the outcome.",
      {"/updater/status", "/updater/install"}));
}

Awaitable post_updater_show_banner(RouteCall& call) {
  emit(call, "update-banner-show");
  co_return ok_json({{"ok", true},
                     {"requested", true},
                     {"_hints",
                      {{"note",
                        "Clears the banner's per-version dismissal in the main window so an available update is "
                        "visible again. No-op when no update is available."},
                       {"related", {"/updater/status", "/updater/check"}}}}});
}

Awaitable post_updater_install(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Only a JSON true forces the install: {"force": "true"}, {"force": 1} or no object at all leave
  // it false.
  bool force = false;
  if (body->is_object()) {
    if (auto it = body->find("force"); it != body->end() && it->is_boolean()) force = it->get<bool>();
  }
  std::vector<std::string> busy;
  for (const std::string& turn : ai::ai_threads_busy()) busy.push_back("AI thread mid-turn: " + turn);
  // One busy thread named "a" gives the list ["AI thread mid-turn: a"]. Without force the handler
  // answers with that list as `deferred` and never reaches the event; with force it logs the same
  // list and goes on.
  if (!busy.empty() && !force) {
    base::log("[updater] install refused: {} (pass force:true to relaunch anyway)", fmt::join(busy, "; "));
    co_return ok_json({{"ok", false},
                       {"deferred", true},
                       {"busy", busy},
                       {"error",
                        "not relaunching now: work is running in this Tessaren. Try again when it is idle, or pass "
                        "force:true if the person agreed."},
                       {"_hints",
                        {{"note", "The update stays staged; the banner still offers it to the user."},
                         {"related", {"/ai-threads", "/recording/native/status"}}}}});
  }
  if (!busy.empty()) base::log("[updater] install forced over running work: {}", fmt::join(busy, "; "));
  // Emitted last, since it starts the relaunch: each refusal above returns before it.
  emit(call, "updater-apply");
  co_return ok_json(
      {{"ok", true},
       {"triggered", true},
       {"_hints",
        {{"danger",
          "Relaunches TD. The Linux workspace + code-server keep running, so this session reconnects in a few seconds. "
          "ONLY call on explicit user consent."},
         {"note", "Applies the staged TD update (instant if staged; else downloads first) then relaunches onto the new "
                  "version."},
         {"related", {"/updater/status"}}}}});
}

Awaitable get_updater_status(RouteCall&) {
  auto text = base::read_text_file(base::config_dir() / "updater-status.json");
  // Parsing with exceptions off gives a discarded value for broken JSON. A file that could not be
  // read is given the same value, so the one test below covers both and neither fails the request.
  json status = text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
  if (status.is_discarded()) {
    co_return ok_json({{"ok", true},
                       {"updater", nullptr},
                       {"_hints",
                        {{"note",
                          "No update check has run yet (the supervisor checks ~20s after launch, then every 4h). Try "
                          "again shortly."},
                         {"related", {"/updater/install"}}}}});
  }
  // The parsed status is passed on as it was read; none of its fields is checked here.
  co_return ok_json(
      {{"ok", true},
       {"updater", status},
       {"_hints",
        {{"note",
          "TD frontend update status. `current_version` vs `latest_version`; `update_available`=true means a newer TD "
          "exists. `staged`=true means it's already downloaded+verified, so POST /updater/install is an INSTANT "
          "relaunch. Tell the user both versions and ask before installing."},
         {"related", {"/updater/install", "/buildinfo"}}}}});
}

Awaitable post_workspace_check_updates(RouteCall& call) {
  // Nothing is compared in this handler: the event's listener does it, after the answer may
  // already be out.
  co_return ok_json(triggered(
      call, "workspace-check-updates",
      "Compares the on-disk code-server version to the last-ACTIVATED one; if newer, the editor shows the 'reload to "
      "apply' banner. (Workspace tooling updates are separate: run `velk-wiki pkg update` in the workspace.) Async: "
      "watch the log for [wsl-updates].",
      {"/workspace/apply-updates"}));
}

Awaitable post_workspace_apply_updates(RouteCall& call) {
  co_return ok_json(triggered(
      call, "workspace-apply-updates",
      "Activates a self-updated code-server: restarts it, reloads the editor iframe, and records the now-running "
      "version so the banner clears. Backs the banner's Reload button.",
      {"/workspace/check-updates", "/reload-vscode"}));
}

}  // namespace td::control::routes
