/*
 * Binds coroutine handlers to the system-care code. install_system_routes stores the host first
 * and registers the handlers second; the handlers that need the host fetch it again through
 * program_care_host. Writes that end the session or restart something compare the body's nonce
 * with the one get_nonce hands out, so a client has to read before it writes. act carries out
 * reboot and relogin for both the direct routes and the care actions, and answer_of turns its
 * result into the reply. A refused nonce is an ordinary JSON answer with ok false, while a body
 * that cannot be read goes back as the handler's error.
 */
#include <string>

#include "base/dirs.h"
#include "base/editor_coordination.h"
#include "base/json_file.h"
#include "base/log.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "syscare/checks.h"
#include "syscare/conditions.h"
#include "syscare/host_paths.h"
#include "syscare/restart_needed.h"
#include "syscare/system_care.h"

// The /system routes: the nonce that session-ending writes need, reboot, log-out and restart of the
// application, the system-care conditions and actions, and the restart-needed check.

namespace td::syscare {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kWriteNonceHint =
    "GET /system/nonce first. These end the desktop session, restart the computer or restart Tessaren: only on the "
    "person's OK.";
constexpr std::string_view kCareNonceHint =
    "GET /system/nonce first; this ends the desktop session, restarts the computer or restarts Tessaren, so only on "
    "the person's OK.";
constexpr std::string_view kRestartNeededNote =
    "kind none = nothing to do; tessaren = POST /system/restart-tessaren; relogin = POST /system/relogin; reboot = "
    "POST /system/reboot. The write calls need {nonce} from GET /system/nonce and should follow the person's OK: they "
    "end the desktop session or restart the computer (Tessaren saves the editor first and comes back at sign-in).";
constexpr std::string_view kCareNote =
    "Each condition lists its actions; run one with POST /system/care/<action> (body {id} for later). relogin, reboot "
    "and restart-tessaren also need {nonce} from GET /system/nonce and the person's OK. ?fresh=1 checks again now "
    "(updates can take a minute).";

// Exactly the process's nonce, as text: another type, a blank or another case is refused.
bool nonce_valid(const json& body) {
  // The order of the tests matters: [] on a const json needs the key to be there, and get_ref
  // throws when the value is not a string.
  return body.is_object() && body.contains("nonce") && body["nonce"].is_string() &&
         body["nonce"].get_ref<const std::string&>() == base::system_nonce();
}

json refusal(std::string_view hint) {
  return json{{"ok", false}, {"error", "invalid or missing nonce"}, {"_hint", hint}};
}


boost::asio::awaitable<DispatchResult> get_nonce(RouteCall&) {
  // This is the same value nonce_valid compares against, so an answer kept from before a restart
  // of the process stops working.
  co_return ok_json(json{{"nonce", base::system_nonce()},
                         {"_hints",
                          {{"note",
                            "Process-local nonce, regenerated on every TD restart. Required as auth for all /system/* "
                            "write endpoints (reboot, etc.)."},
                           {"related", {"/system/reboot-state", "/system/reboot", "/health"}}}}});
}

// One handler serves three routes and tells them apart by the path, which also comes back as
// "would" in a dry run.
boost::asio::awaitable<DispatchResult> post_session_write(RouteCall& call) {
  // The pointer is not tested, so install_system_routes must have stored the host before a call
  // arrives.
  const CareHost& host = *program_care_host();
  const std::string path(call.path);
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // The nonce is tested before dry_run, so a rehearsal needs a valid one too.
  if (!nonce_valid(*body)) co_return ok_json(refusal(kWriteNonceHint));
  // Only the JSON boolean true counts as a dry run; 1 or the text "true" goes on to the real
  // action.
  if (body->is_object() && body->value("dry_run", json()) == json(true)) {
    co_return ok_json(json{{"ok", true}, {"dry_run", true}, {"would", path}});
  }
  if (path == "/system/reboot" || path == "/system/relogin") {
    std::string action = path == "/system/reboot" ? "reboot" : "relogin";
    // act gets an empty object here, so the other fields of the body have no effect on these
    // routes; post_care_action passes its body on.
    co_return ok_json(answer_of(co_await act(host, call.app, std::move(action), json::object())));
  }
  // What is left is the restart-tessaren route, the third one registered for this handler. A
  // further route bound to it would end up here as well.
  base::log("[restart-needed] restarting Tessaren at the person's request");
  restart_after_answer(host, call.app);
  co_return ok_json(json{{"ok", true}, {"restarting", "tessaren"}});
}

// Runs the action named by the end of the path. Names are not checked here: an unknown one goes to
// act like the others, and its result becomes the answer.
boost::asio::awaitable<DispatchResult> post_care_action(RouteCall& call) {
  const CareHost& host = *program_care_host();
  // The prefix is 13 characters long, so "/system/care/later" leaves "later". The view points into
  // call.path and is copied only when act is called.
  std::string_view action = call.path;
  while (action.starts_with("/system/care/")) action.remove_prefix(13);
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Just these three actions need the nonce; the others, such as later or check, run without it. A
  // new action that ends the session has to be added to this condition.
  if ((action == "reboot" || action == "relogin" || action == "restart-tessaren") && !nonce_valid(*body)) {
    co_return ok_json(refusal(kCareNonceHint));
  }
  // The body is moved away here, so the nonce test above has to come first.
  co_return ok_json(answer_of(co_await act(host, call.app, std::string(action), std::move(*body))));
}

boost::asio::awaitable<DispatchResult> get_care(RouteCall& call) {
  const CareHost& host = *program_care_host();
  // A fresh check is awaited before the snapshot is taken, so that its findings can be in the
  // answer. Its own result is dropped, and without fresh=1 no check is started here.
  if (call.query_has("fresh=1")) (void)co_await check_all(host);
  json answer = snapshot(host.clock);
  answer["_hints"] = {{"note", kCareNote},
                      {"actions",
                       {"check", "later", "relogin", "reboot", "restart-tessaren", "install-updates",
                        "allow-screenshots", "update-kicad", "free-space", "open-disk-usage"}},
                      {"related", {"/system/nonce", "/system/restart-needed"}}};
  co_return ok_json(answer);
}

// Changes nothing: the answer is fixed, so a client may call it at any time and as often as it
// likes.
boost::asio::awaitable<DispatchResult> post_cancel_reboot(RouteCall&) {
  co_return ok_json(json{{"ok", true},
                         {"message", "Reboot cancelled"},
                         {"_hints",
                          {{"note", "Not used on Linux: Tessaren never schedules a reboot here. Safe to call."},
                           {"related", {"/system/reboot", "/system/reboot-state", "/system/nonce"}}}}});
}

// Tells three cases apart: no file means no pending reboot, a file that cannot be read gives ok
// false with the reason, and a file that was read gives its JSON as the state.
boost::asio::awaitable<DispatchResult> get_reboot_state(RouteCall&) {
  const json hints = {{"note", "Pending reboot state. null means no reboot needed. Tessaren setup never needs a reboot on Linux."},
                      {"related", {"/system/nonce", "/system/reboot", "/wsl/status"}}};
  auto text = base::read_file_bytes(base::reboot_state_path());
  // A missing file is the normal case, so it has to be split off before the general error test
  // below.
  if (!text && text.error().code == base::FileReadError::Code::missing) {
    co_return ok_json(json{{"ok", true}, {"state", nullptr}, {"message", "no pending reboot"}, {"_hints", hints}});
  }
  if (!text) co_return ok_json(json{{"ok", false}, {"error", text.error().text}, {"_hints", hints}});
  // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
  json state = json::parse(*text, nullptr, false);
  // A discarded value must not go into the answer, so unparseable content is reported as a null
  // state with ok still true.
  if (state.is_discarded()) state = nullptr;
  co_return ok_json(json{{"ok", true}, {"state", state}, {"_hints", hints}});
}

// Awaits a check on each call and adds the hints to its report; get_restart_pending starts no
// check and only hands on what pending returns.
boost::asio::awaitable<DispatchResult> get_restart_needed(RouteCall&) {
  const CareHost& host = *program_care_host();
  json report = co_await restart_needed::check(host);
  report["_hints"] = {{"note", kRestartNeededNote},
                      {"related",
                       {"/system/nonce", "/system/relogin", "/system/reboot", "/system/restart-tessaren",
                        "/system/restart-needed/later"}}};
  co_return ok_json(report);
}

boost::asio::awaitable<DispatchResult> get_restart_pending(RouteCall&) {
  auto value = restart_needed::pending();
  // No value becomes an explicit null, so the pending field is there in both cases.
  co_return ok_json(json{{"ok", true}, {"pending", value ? *value : json(nullptr)}});
}

boost::asio::awaitable<DispatchResult> post_restart_later(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // A body that is no object, or a key that is missing or not a string, gives empty text instead
  // of an error; later is still called with it, and the answer echoes the key used.
  const std::string key = body->is_object() && body->contains("key") && (*body)["key"].is_string()
                              ? (*body)["key"].get<std::string>()
                              : std::string();
  restart_needed::later(key);
  co_return ok_json(json{{"ok", true}, {"key", key}});
}

}  // namespace

void install_system_routes(const CareHost& host) {
  // The handlers are plain functions: they find the host here, as the launch's start does.
  use_care_host(host);
  // The host is stored above before any handler can be reached through this table. The three
  // session writes share one function, which relies on their exact paths.
  control::install_route_handlers({{control::keys::kGetSystemNonce, &get_nonce},
                                   {control::keys::kPostSystemReboot, &post_session_write},
                                   {control::keys::kPostSystemRelogin, &post_session_write},
                                   {control::keys::kPostSystemRestartTessaren, &post_session_write},
                                   {control::keys::kPostSystemCareAction, &post_care_action},
                                   {control::keys::kGetSystemCare, &get_care},
                                   {control::keys::kPostSystemCancelReboot, &post_cancel_reboot},
                                   {control::keys::kGetSystemRebootState, &get_reboot_state},
                                   {control::keys::kGetSystemRestartNeeded, &get_restart_needed},
                                   {control::keys::kGetSystemRestartNeededPending, &get_restart_pending},
                                   {control::keys::kPostSystemRestartNeededLater, &post_restart_later}});
}

}  // namespace td::syscare
