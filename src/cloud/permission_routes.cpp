/*
 * Keeps the mirror of pending approvals and the window's dialogs in step, using
 * "permission-request" and "permission-dismiss" events. A new request enters the mirror under its
 * key, is announced, and gets one background closer: a poller of the bridge app or a plain timer.
 * A dismissal removes entries here, while a deny is relayed through resolve_permission, which
 * removes the entry itself. The closers run alongside the handlers, so after each wait they check
 * the stop flag stored with the entry, and the mirror itself, before announcing anything. The
 * routes must be installed before a request arrives, because the request handler dereferences the
 * pointer stored at install.
 */
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/permission_mirror.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "core/bridge/bridge.h"
#include "cloud/json_text.h"
#include "cloud/permissions.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "shell/app_shell.h"

// The control API's side of the mirrored approvals: the bridge app reports a pending request and
// its decision, any caller may deny one. Grants never come through here: the agent being gated
// could otherwise approve itself.

namespace td::cloud {

namespace {

// The route table takes plain functions; the closers they start are handed in once, at install.
const PermissionClosers* installed_closers = nullptr;

using control::DispatchResult;
using control::RouteCall;
using control::SharedApp;
using nlohmann::json;

// The suppressed answer in post_request spells this name out again in "suppressed_by", so a rename
// has to touch both.
constexpr std::string_view kSuppressFlag = "suppress_td_approval_prompts";

constexpr std::string_view kShownNote =
    "VB >= 1.9.191 owns approvals; TD only renders. This endpoint records + displays the mirrored request and returns "
    "at once: it never blocks on the user and never returns a decision. Clicks relay to VB's POST /permission/resolve; "
    "VB reports the outcome to every surface via POST /permission/dismiss here.";
constexpr std::string_view kSuppressedNote =
    "TD's in-window approval prompts are turned off (tessaren.show_approval_prompts). VB's own toast/dialog remain the "
    "decision surfaces.";
constexpr std::string_view kDismissNote =
    "Sync contract: VB calls this the moment a request is decided on any surface. dismissed=false means the id was not "
    "on screen here (already closed, or shown before a TD restart); the event is emitted regardless so no stale dialog "
    "can survive.";
constexpr std::string_view kRelayedNote =
    "Relayed to VB, the approval owner (resolved=false means VB was unreachable and the deny was NOT delivered). VB "
    "dismisses every surface on success.";
constexpr std::string_view kHumanOnly =
    "GRANTS ARE HUMAN-ONLY: this endpoint accepts only action=\"deny\". An allow_* / bypass_while_running decision "
    "must come from a real click on a prompt (TD's dialog or VB's own surfaces). Otherwise the agent being gated could "
    "approve itself.";
constexpr std::string_view kDenyNote = "Deny/de-escalation is allowed from any caller because it never widens access.";

// A caller header: visible ASCII and tabs only, anything else counts as none.
std::string header_text(const RouteCall& call, std::string_view name) {
  return control::readers::header_text(call.request.header(name)).value_or("");
}

// Nanoseconds as text, with a wall clock before the epoch giving "0" instead of a negative number.
std::string nanos_since_epoch(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return std::to_string(since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Without an app handle the event is dropped silently; the callers' mirror changes and answers go
// ahead all the same.
void emit(const SharedApp& app, std::string_view event, const json& payload) {
  if (app) app->emit(event, payload);
}

// An unreadable body and one that is not an object both become an empty object, so the handlers
// can look up members without checking the type first, and every missing member takes its default.
boost::asio::awaitable<json> await_json_body(RouteCall& call) {
  auto read = co_await call.json_body();
  co_return read && read->is_object() ? std::move(*read) : json::object();
}

// The pending ids of the bridge app's approval state: its top-level "pending" array, else the one
// under "data".
const json* pending_list(const json& state) {
  // Null means the answer holds no usable list, which is different from an empty one: {"pending":
  // []} says nothing is pending and lets the watcher close the dialog, while {} tells it nothing
  // and it keeps polling. The pointer refers into the given state, which must outlive it.
  if (!state.is_object()) return nullptr;
  if (const auto it = state.find("pending"); it != state.end() && it->is_array()) return &*it;
  const auto data = state.find("data");
  if (data == state.end() || !data->is_object()) return nullptr;
  if (const auto it = data->find("pending"); it != data->end() && it->is_array()) return &*it;
  return nullptr;
}

// Only text entries can match; entries of another type are passed over.
bool still_pending(const json& list, const std::string& id) {
  for (const json& entry : list) {
    if (entry.is_string() && entry.get<std::string>() == id) return true;
  }
  return false;
}

// Closes a dialog when its decision window ends. The strings, options and stop flag are taken by
// value because the task outlives the request that started it; the clock is a reference and has to
// live as long as the task.
boost::asio::awaitable<void> expiry_cap(SharedApp app, std::string id, std::string key, unsigned window_secs,
                                        base::Clock& clock, PermissionClosers::Options options,
                                        base::CloserStop stop) {
  // With the default options 330 times 1000 ms waits 330 s, and a web consent's 150 waits 150 s. A
  // shorter "second" shrinks the wait without changing the number in the log line.
  co_await clock.sleep_for(options.second * window_secs);
  // The flag comes first because the key alone cannot tell this request from a later one with the
  // same key. The removal then doubles as the claim: if a dismissal or a relayed decision already
  // took the entry it returns false, and no second dismiss event goes out.
  if (stop->load() || !base::permission_mirror_remove(key)) co_return;
  permission_taskbar_sync();
  emit(app, "permission-dismiss", {{"id", id}, {"key", key}, {"via", "expired"}});
  base::log("[permission] expiry cap closed dialog (key={}): VB's {}s window passed with no dismiss", key,
            window_secs);
}

// Closes a dialog once the bridge app no longer lists its id, or once the polls run out. By
// default that is 600 polls with 3 s between them, so 1800 s or 30 minutes, plus the time the
// calls themselves take.
boost::asio::awaitable<void> self_heal_watch(SharedApp app, std::string id, std::string key, base::Clock& clock,
                                             PermissionClosers::Options options, base::CloserStop stop) {
  for (unsigned polls = 0; polls < options.poll_cap; ++polls) {
    co_await clock.sleep_for(options.second * options.poll_pause_secs);
    // An entry that has left the mirror was already dealt with elsewhere, so the watcher ends
    // without an event.
    if (stop->load() || !base::permission_mirror_contains(key)) co_return;
    auto ask = [] { return bridge::permission_state(); };
    // The state call blocks, so it runs on the blocking pool and the coroutine waits for it
    // without holding up its own thread.
    const bridge::Reply state = co_await base::post_blocking("permission-state", ask);
    // A failed call proves nothing about the request, so the dialog stays; the attempt still
    // counts towards the cap.
    if (!state) continue;
    const json* pending = pending_list(*state);
    if (!pending || still_pending(*pending, id)) continue;
    // Checked again because the entry may have been taken down while the bridge app was being
    // asked.
    if (stop->load()) co_return;
    base::permission_mirror_remove(key);
    permission_taskbar_sync();
    emit(app, "permission-dismiss", {{"id", id}, {"via", "self-heal"}});
    base::log("[permission] self-heal closed dialog (id={}): no longer pending on VB", id);
    co_return;
  }
  if (stop->load()) co_return;
  // The taskbar state is brought in step whatever the removal found, but the event and the log
  // line follow only if this call took the entry out.
  const bool present = base::permission_mirror_remove(key);
  permission_taskbar_sync();
  if (!present) co_return;
  emit(app, "permission-dismiss", {{"id", id}, {"via", "poll-cap"}});
  base::log("[permission] poll cap closed dialog (id={}): VB unreachable for 30 min", id);
}

// Mirrors one request and answers at once, without waiting for a decision. Once the entry is in
// the mirror, exactly one closer is started for it.
boost::asio::awaitable<DispatchResult> post_request(RouteCall& call) {
  const std::string header_thread = header_text(call, "X-Velk-Caller-Thread");
  const std::string header_container = header_text(call, "X-Velk-Caller-Container");
  json body = co_await await_json_body(call);

  // A "caller" that is missing or not an object reads as empty, and the thread and container names
  // then fall back to the request headers.
  const json caller = body.contains("caller") && body["caller"].is_object() ? body["caller"] : json::object();
  const std::string thread = json_text(caller, "aiThread");
  const std::string container = json_text(caller, "containerName");
  const base::Clock& clock = base::system_clock();
  const std::string id = permission_request_id(body, clock);
  // An id that is present but empty is kept as it is, so the mirror needs a key of its own: {"id":
  // ""} gives an empty id and a key such as "input-1700000000000000000". A body without a text id
  // already got a "perm-" id, which then serves as both.
  const std::string key = id.empty() ? "input-" + nanos_since_epoch(clock) : id;
  const std::string type = json_text(body, "type");

  // Returns before the mirror is touched, so a suppressed request has no entry, no event and no
  // closer.
  if (base::setup_flag(kSuppressFlag)) {
    base::log("[permission] mirror suppressed by setting (id={}): VB's surfaces handle it", id);
    co_return control::ok_json({{"_hints", {{"note", kSuppressedNote}, {"related", {"/permission/dismiss"}}}},
                                {"displayed", false},
                                {"ok", true},
                                {"role", "suppressed"},
                                {"suppressed_by", "setup_flag:suppress_td_approval_prompts"}});
  }

  // Starting from a copy lets members unknown to this code reach the page unchanged. The nested
  // caller is replaced by flat members, and the members set below are always text, empty when the
  // body had none or another type.
  json mirrored = body;
  mirrored.erase("caller");
  mirrored["id"] = id;
  mirrored["key"] = key;
  mirrored["title"] = json_text(body, "title", "Command needs approval");
  for (const char* member : {"command", "cwd", "risk", "verb", "server"}) mirrored[member] = json_text(body, member);
  mirrored["reason"] = std::string(base::utf8_prefix(json_text(body, "reason"), 300));
  mirrored["callerThread"] = thread.empty() ? header_thread : thread;
  mirrored["callerContainer"] = container.empty() ? header_container : container;
  mirrored["verifiedContainer"] = json_text(caller, "verifiedContainer");
  mirrored["delegatedBy"] = json_text(caller, "delegatedBy");

  // One flag shared by the mirror entry and the closer, so that a closer asleep in its wait can
  // learn that its entry is finished.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Inserted before the event goes out, so a page that reacts at once finds the entry in place.
  // The insert may push out another entry, which is returned so that its dialog can be closed too.
  const std::optional<base::MirrorEviction> evicted = base::permission_mirror_insert(key, mirrored, stop);
  emit(call.app, "permission-request", mirrored);
  permission_taskbar_sync();
  if (evicted) {
    // Past the table's bound the oldest dialog goes the way an expired one does.
    emit(call.app, "permission-dismiss",
         {{"id", json_text(evicted->request, "id")}, {"key", evicted->key}, {"via", "expired"}});
    base::log("[permission] expiry cap closed dialog (key={}): the mirror holds at most {} requests", evicted->key,
              base::kPermissionMirrorCap);
  }

  const PermissionClosers& closers = *installed_closers;
  const auto held = body.find("held");
  // Only a literal false counts; a missing member, null or the text "false" leaves the request
  // treated as held.
  const bool held_false = held != body.end() && held->is_boolean() && !held->get<bool>();
  // No type, or "shell-approval", is watched by polling unless "held" is false. Everything else
  // gets the timer: "web-consent" 150 s by default, and a shell approval with "held": false 330 s.
  if ((type.empty() || type == "shell-approval") && !held_false) {
    base::spawn_task("permission-self-heal", self_heal_watch(call.app, id, key, closers.clock, closers.options, stop));
  } else {
    const unsigned window = type == "web-consent" ? closers.options.web_consent_window_secs : closers.options.window_secs;
    base::spawn_task("permission-expiry", expiry_cap(call.app, id, key, window, closers.clock, closers.options, stop));
  }

  co_return control::ok_json({{"_hints", {{"note", kShownNote}, {"related", {"/permission/dismiss", "/permission/resolve"}}}},
                              {"displayed", true},
                              {"ok", true},
                              {"role", "mirror"}});
}

boost::asio::awaitable<DispatchResult> post_dismiss(RouteCall& call) {
  const json body = co_await await_json_body(call);
  const std::string id = json_text(body, "id");
  const std::string decision = json_text(body, "decision");
  const std::string decided_on = json_text(body, "decidedOn");

  std::vector<std::string> keys;
  // A missing, empty or non-text id dismisses everything mirrored. With three entries the page
  // gets three events, each with its own key and the same empty id.
  if (id.empty()) {
    keys = base::permission_mirror_take_all();
  } else if (base::permission_mirror_remove(id)) {
    keys.push_back(id);
  }
  permission_taskbar_sync();
  // Nothing was mirrored under that id, yet the event still goes out once, without a key, so a
  // dialog left on the page can close.
  if (keys.empty()) {
    emit(call.app, "permission-dismiss", {{"decidedOn", decided_on}, {"decision", decision}, {"id", id}, {"via", "vb"}});
  }
  for (const std::string& key : keys) {
    emit(call.app, "permission-dismiss",
         {{"decidedOn", decided_on}, {"decision", decision}, {"id", id}, {"key", key}, {"via", "vb"}});
  }
  co_return control::ok_json({{"_hints", {{"note", kDismissNote}, {"related", {"/permission/request"}}}},
                              {"dismissed", !keys.empty()},
                              {"ok", true}});
}

boost::asio::awaitable<DispatchResult> post_resolve(RouteCall& call) {
  const json body = co_await await_json_body(call);
  const std::string id = json_text(body, "id");
  // A missing action, or one that is not text, counts as a deny. Any other text is refused, and
  // the comparison is exact, so "Deny" is refused as well.
  const std::string action = json_text(body, "action", "deny");
  if (action != "deny") {
    co_return control::ok_json({{"_hints", {{"note", kDenyNote}, {"related", {"/permission/request"}}}},
                                {"error", kHumanOnly},
                                {"ok", false},
                                {"refused", action},
                                {"resolved", false}});
  }
  // The relay blocks on the bridge app, hence the blocking pool, and it owns its copy of the id.
  // On success it also removes the mirror entry, which is why nothing is removed here.
  auto relay = [id] { return resolve_permission(id, "deny"); };
  const bool resolved = co_await base::post_blocking("permission-relay", relay);
  emit(call.app, "permission-dismiss", {{"decision", "denied"}, {"id", id}, {"via", "http-deny"}});
  co_return control::ok_json({{"_hints", {{"note", kRelayedNote}, {"related", {"/permission/dismiss"}}}},
                              {"action", "deny"},
                              {"ok", true},
                              {"resolved", resolved}});
}

}  // namespace

// Only the address is kept, so the closers must outlive the routes and the tasks they start. It is
// stored before the handlers are registered, so no request can find it null.
void install_permission_routes(const PermissionClosers& closers) {
  installed_closers = &closers;
  control::install_route_handlers({{control::keys::kPostPermissionRequest, &post_request},
                                   {control::keys::kPostPermissionDismiss, &post_dismiss},
                                   {control::keys::kPostPermissionResolve, &post_resolve}});
}

}  // namespace td::cloud
