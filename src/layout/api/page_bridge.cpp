/*
 * Carries requests to the editor page as broadcast records and, for the bridged ones, brings the
 * page's reply back. page_bridge_route first hands any PUT to the waiting side, then refuses
 * routes that need a page when none is connected, then dispatches by method and subpath. A bridged
 * request builds a log line and a record around a fresh key and suspends until that key is
 * completed or its time runs out. The layout itself is read only to find a screenshot's pane;
 * nothing here changes it.
 */
#include "layout/api/page_bridge.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/log.h"
#include "base/tasks.h"
#include "layout/api/bridges.h"
#include "layout/api/capture_busy.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/live_state.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/tab_lookup.h"

// The page events: fire-and-forget records to the editor page (POST), captions, and the bridged
// requests (PATCH, GET /screenshot, POST /notification, DELETE /sharing) that wait for the page's
// answer, which comes back with a PUT carrying the bridge key.

namespace td::layout {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Nothing here reads duration; it travels to the page inside the record. The figures in this text
// therefore have to agree with what the page does with it.
constexpr std::string_view kCaptionShownHint =
    "Caption shown. It AUTO-EXPIRES after 30s by default so it never gets abandoned on screen — you do NOT need to "
    "hide it manually. `duration` is in SECONDS: omit (or 0) for the 30s default, pass a positive number to hold it "
    "longer (hard cap 300s / 5min), or a NEGATIVE number to persist until you POST {hide:true}. To replace it, just "
    "show another (the newest wins).";

// A PATCH /sharing waits at most this long, like a panel message: one call must not hold a
// connection and a bridge slot for ever.
constexpr std::uint64_t kLongestSharingWait = 600;

// Returns a copy, so the result stays usable whatever happens to the body or the fallback.
std::string text_or(const json& body, std::string_view name, std::string_view fallback) {
  return text_member(body, name).value_or(std::string(fallback));
}

// The body with "type" set when it is an object; any other body as it is.
json typed(json body, std::string_view type) {
  // Overwrites a "type" sent by the client: {"type": "x", "to": 1} sent to /nav goes out with type
  // "nav" and to 1.
  if (body.is_object()) body["type"] = type;
  return body;
}

// The record's own members first, then the body's: with `replace`, a body member of the same name
// wins; without, only the body members the record does not have yet are added.
void add_body_members(json& record, const json& body, bool replace, std::string_view except = {}) {
  // With a record {"scope": "panel"} and a body {"scope": "tab", "x": 1}, replace gives scope
  // "tab" and no replace keeps "panel"; x is added either way. The excepted name is left alone in
  // both modes.
  if (!body.is_object()) return;
  for (const auto& [name, value] : body.items()) {
    if (!except.empty() && name == except) continue;
    if (replace || !record.contains(name)) record[name] = value;
  }
}

// Answers as soon as the record is broadcast. The "ok" says that it was sent, not that a page
// acted on it.
ApiAnswer send_event(const std::string& line, json record) {
  base::log("{}", line);
  broadcast_event(record);
  return ok_answer({{"ok", true}});
}

// The key and the receiver are taken by value, so this coroutine owns them for the whole wait.
// When the wait fails, the caller gets a 504 with the bridge's error text.
asio::awaitable<ApiAnswer> answer_of(const BridgeTiming& timing, std::string key, BridgeReceiver receiver,
                                     std::uint64_t seconds) {
  auto outcome = co_await await_bridge(std::move(key), std::move(receiver), seconds, timing);
  if (!outcome) co_return ApiAnswer{ApiAnswer::Kind::without_cors, 504, {{"error", outcome.error()}}};
  co_return ok_answer(std::move(*outcome));
}

// Registers, logs the line the route makes of the key, sends the record the route makes of it and
// waits for the page's answer.
template <class Line, class Record>
asio::awaitable<ApiAnswer> bridged(const BridgeTiming& timing, std::uint64_t seconds, const Line& line,
                                   const Record& record) {
  // The key has to be registered before the record goes out, or a quick page could answer a key
  // that nobody waits for yet. line and record get it by reference and it is moved away last. Both
  // callables are held by reference too, so the caller must await this call while they are still
  // alive, as the callers below do.
  auto [key, receiver] = register_bridge();
  base::log("{}", line(key));
  broadcast_event(record(key));
  co_return co_await answer_of(timing, std::move(key), std::move(receiver), seconds);
}

// An empty member is sent to the page as null.
struct ScreenshotPane {
  std::optional<std::string> pane;
  std::optional<std::size_t> index;
};

// The pane a "panel" screenshot targets, or the refusal of the lookup.
std::expected<ScreenshotPane, ApiAnswer> screenshot_pane(const json& body) {
  // The targets are tried in the order panelId, tabId, name. A given panelId is passed on without
  // a lookup, and tabIndex is read from the body only in this case.
  if (const json* pane = member_of(body, "panelId"); pane && pane->is_string()) {
    const json* index = member_of(body, "tabIndex");
    return ScreenshotPane{pane->get<std::string>(), index && index->is_number_unsigned()
                                                        ? std::optional<std::size_t>(index->get<std::size_t>())
                                                        : std::nullopt};
  }
  // Needed just for the two lookups that follow. This is a plain function, so the lock is gone
  // before the calling coroutine can suspend.
  WorkspaceState& state = workspace_state();
  std::shared_lock lock(state.lock);
  if (const json* tab = member_of(body, "tabId"); tab && tab->is_string()) {
    const auto found = locate_tab_by_id(state.layout, tab->get_ref<const std::string&>());
    if (!found) {
      return std::unexpected(not_found_answer(fmt::format("Tab id '{}' not found", tab->get<std::string>())));
    }
    // Takes both pane and index from the place where the tab sits now, so a tabIndex in the body
    // has no effect.
    return ScreenshotPane{found->pane_id, found->index};
  }
  if (const json* name = member_of(body, "name"); name && name->is_string()) {
    auto match = resolve_tab_name(state.layout, name->get_ref<const std::string&>());
    // The lookup's own status and body become the refusal, as in the other routes that find a tab
    // by name.
    if (!match) return std::unexpected(json_answer(match.error().status, std::move(match.error().body)));
    ScreenshotPane pane;
    if (const json* id = member_of(*match, "panelId"); id && id->is_string()) pane.pane = id->get<std::string>();
    if (const json* index = member_of(*match, "tabIndex"); index && index->is_number_unsigned()) {
      pane.index = index->get<std::size_t>();
    }
    return pane;
  }
  // A panel screenshot that names no target is not refused: the request goes to the page with a
  // null pane and index.
  return ScreenshotPane{};
}

// Both refusals, an active recording and a target that was not found, come before a bridge is
// registered, so they answer at once and leave no key waiting.
asio::awaitable<ApiAnswer> screenshot_capture(const json& body, const BridgeTiming& timing, const base::Clock& clock) {
  // The time is read here, when the callable is made, and not when the blocking task gets to run.
  // The file read is kept off this coroutine's thread.
  auto read_marker = [now = clock.wall_now()] { return active_recording_marker(now); };
  auto marker = co_await base::post_blocking("recording marker", std::move(read_marker));
  const std::string scope = text_or(body, "scope", "workspace");
  if (marker) co_return capture_busy_body(*marker, scope);
  const std::string method = text_or(body, "method", "element-capture");
  const std::string reason = text_or(body, "reason", "");
  ScreenshotPane target;
  // For other scopes the target stays empty, and the lookup with its possible 404 is skipped.
  if (scope == "panel") {
    auto found = screenshot_pane(body);
    if (!found) co_return std::move(found.error());
    target = std::move(*found);
  }
  auto line = [&](const std::string& key) {
    return fmt::format("[workspace] screenshot scope={} method={} panel={} (bridge={})", scope, method,
                       base::debug_form(target.pane), key);
  };
  auto record = [&](const std::string& key) {
    json event = {{"type", "screenshot_request"},
                  {"bridgeKey", key},
                  {"scope", scope},
                  {"method", method},
                  {"reason", reason},
                  {"panelId", target.pane ? json(*target.pane) : json(nullptr)},
                  {"tabIndex", target.index ? json(*target.index) : json(nullptr)}};
    // The record already has panelId and tabIndex, even if null, so the body cannot bring them
    // back. With scope "workspace" and panelId "p1" in the body, the page still receives a null
    // panelId.
    add_body_members(event, body, false);
    return event;
  };
  co_return co_await bridged(timing, 120, line, record);
}

// The page gets just the members named in the record; timeout governs the wait here and is not
// sent.
asio::awaitable<ApiAnswer> sharing_request(const json& body, const BridgeTiming& timing) {
  const std::string share = text_or(body, "share", "tab");
  const json* audio_given = member_of(body, "audio");
  // Audio is shared only for a literal true. A text "true" or the number 1 counts as false.
  const bool audio = audio_given && audio_given->is_boolean() && audio_given->get<bool>();
  const std::string reason = text_or(body, "reason", "");
  std::uint64_t seconds = 60;
  // A timeout of 5 waits 10 seconds and 900 waits 600. A negative, fractional or text value is
  // ignored and leaves the 60.
  if (const json* timeout = member_of(body, "timeout"); timeout && timeout->is_number_unsigned()) {
    seconds = std::clamp<std::uint64_t>(timeout->get<std::uint64_t>(), 10, kLongestSharingWait);
  }
  auto line = [&](const std::string& key) {
    return fmt::format("[workspace] sharing request share={} audio={} timeout={} (bridge={})", share, audio, seconds,
                       key);
  };
  auto record = [&](const std::string& key) {
    return json{{"type", "sharing_approval_request"}, {"bridgeKey", key}, {"shareType", share}, {"audio", audio},
                {"reason", reason}};
  };
  co_return co_await bridged(timing, seconds, line, record);
}

// One route serves two kinds of record, told apart by the action.
asio::awaitable<ApiAnswer> audio_request(const json& body, const BridgeTiming& timing) {
  const std::string action = text_or(body, "action", "status");
  // "start" and "stop" go out as audio_request, and every other action, including the default
  // "status", as mic_toggle.
  const std::string type = action == "start" || action == "stop" ? "audio_request" : "mic_toggle";
  // The nested choice reads from left to right: "start" and "enable" wait 90 seconds, "stop" 60
  // and the rest 10. "enable" is thus a mic_toggle with the long wait.
  const std::uint64_t seconds = action == "start" || action == "enable" ? 90 : action == "stop" ? 60 : 10;
  auto line = [&](const std::string& key) {
    return fmt::format("[workspace] audio action={} → {} (bridge={})", action, type, key);
  };
  auto record = [&](const std::string& key) {
    json event = {{"type", type}, {"bridgeKey", key}, {"action", action}};
    // "action" is left out of the copy because the record already holds the value used to choose
    // the type and the wait. Copying it could put a different value beside that choice.
    add_body_members(event, body, true, "action");
    return event;
  };
  co_return co_await bridged(timing, seconds, line, record);
}

// Unlike POST /recording, which sends and returns, this one waits for the page. Without an action
// it starts a recording.
asio::awaitable<ApiAnswer> recording_request(const json& body, const BridgeTiming& timing) {
  const std::string action = text_or(body, "action", "start");
  // "start" waits 180 seconds, "stop" 60 and other actions 30.
  const std::uint64_t seconds = action == "start" ? 180 : action == "stop" ? 60 : 30;
  auto line = [&](const std::string& key) {
    return fmt::format("[workspace] recording action={} (bridge={})", action, key);
  };
  auto record = [&](const std::string& key) {
    json event = {{"type", "recording_request"}, {"bridgeKey", key}, {"action", action}};
    add_body_members(event, body, true, "action");
    return event;
  };
  co_return co_await bridged(timing, seconds, line, record);
}

// title and tag are read for the log line alone; the page gets them through the copy of the body's
// members.
asio::awaitable<ApiAnswer> notification_request(const json& body, const BridgeTiming& timing) {
  const std::string title = text_or(body, "title", "");
  const json* tag_given = member_of(body, "tag");
  // Keeps a missing tag apart from an empty one in the log. A tag that is not text is logged as
  // missing but still reaches the page.
  const std::optional<std::string> tag =
      tag_given && tag_given->is_string() ? std::optional<std::string>(tag_given->get<std::string>()) : std::nullopt;
  auto line = [&](const std::string& key) {
    return fmt::format("[workspace] notification title={} tag={} (bridge={})", base::debug_form(title),
                       base::debug_form(tag), key);
  };
  auto record = [&](const std::string& key) {
    json event = {{"type", "notification_request"}, {"bridgeKey", key}};
    add_body_members(event, body, true);
    return event;
  };
  co_return co_await bridged(timing, 10, line, record);
}

// Asks the page for its sharing status, so the record's type differs from the one that requests a
// capture.
asio::awaitable<ApiAnswer> screenshot_status(const BridgeTiming& timing) {
  auto line = [](const std::string& key) { return fmt::format("[workspace] screenshot status (bridge={})", key); };
  auto record = [](const std::string& key) { return json{{"type", "sharing_status_request"}, {"bridgeKey", key}}; };
  co_return co_await bridged(timing, 10, line, record);
}

// Takes nothing from the request; the record holds its type and key alone.
asio::awaitable<ApiAnswer> sharing_stop(const BridgeTiming& timing) {
  auto line = [](const std::string& key) { return fmt::format("[workspace] sharing stop (bridge={})", key); };
  auto record = [](const std::string& key) { return json{{"type", "sharing_stop_request"}, {"bridgeKey", key}}; };
  co_return co_await bridged(timing, 15, line, record);
}

// The refusal label of a route that needs a connected page, or none for one that does not.
std::optional<std::string_view> session_label(std::string_view method, std::string_view sub) {
  // The returned label views a string literal, so it stays valid after the call.
  struct Row {
    std::string_view method, sub, label;
  };
  // Method and subpath must both match: POST /caption needs a page, while POST /nav is not listed
  // and is broadcast even with none connected. A new bridged route needs a row here, or without a
  // page it would wait until its time runs out.
  static constexpr Row kRows[] = {
      {"GET", "/screenshot", "screenshot status"}, {"POST", "/notification", "notify send"},
      {"PATCH", "/audio", "audio"},                {"PATCH", "/recording", "recording"},
      {"PATCH", "/sharing", "sharing request"},    {"PATCH", "/screenshot", "screenshot capture"},
      {"DELETE", "/sharing", "sharing stop"},      {"POST", "/caption", "caption"},
      {"DELETE", "/caption", "caption hide"},
  };
  for (const Row& row : kRows) {
    if (row.method == method && row.sub == sub) return row.label;
  }
  return std::nullopt;
}

}  // namespace

// Steps are in a fixed order: replies from the page, the check for a connected page, then
// dispatch.
asio::awaitable<ApiAnswer> page_bridge_route(RouteContext& context) {
  const std::string& method = context.method;
  const std::string& sub = context.subpath;
  // Handled before the page check, since a PUT is itself the page's reply. The optional body goes
  // on as it is, so a missing one is not turned into an empty object first.
  if (method == "PUT") co_return complete_bridge_response(context.body);

  // Lives in this frame until the awaited helper has finished, which lets the helpers take it by
  // reference across their waits.
  const json body = context.body ? *context.body : json::object();
  // Refuses at once with a 409. Otherwise the call would register a key and sit out its full wait
  // with nobody there to answer.
  if (auto label = session_label(method, sub); label && !has_browser_session()) {
    co_return no_browser_session_409(*label);
  }
  if (method == "POST") {
    if (sub == "/nav") co_return send_event("[workspace] Nav event", typed(body, "nav"));
    if (sub == "/reload") co_return send_event("[workspace] Reload event", {{"type", "reload"}});
    if (sub == "/recording") co_return send_event("[workspace] Recording event", typed(body, "recording_request"));
    if (sub == "/sharing") {
      co_return send_event("[workspace] Sharing approval request", typed(body, "sharing_approval_request"));
    }
    if (sub == "/screenshot") co_return send_event("[workspace] Screenshot event", typed(body, "screenshot_request"));
    if (sub == "/tabs/alert") co_return send_event("[workspace] Tab alert event", typed(body, "tab_alert"));
    if (sub == "/audio") {
      // The client may choose the record's type through event_type, which also appears in the log
      // line; audio_request is the default.
      const std::string type = text_or(body, "event_type", "audio_request");
      co_return send_event(fmt::format("[workspace] Audio event ({})", type), typed(body, type));
    }
    if (sub == "/caption") {
      // The presence of "hide" decides, and its value is not read here.
      const std::string action = member_of(body, "hide") ? "hide" : "show";
      json record = typed(body, "caption");
      // A body that is not an object was passed through by typed and cannot take a named member,
      // so it is sent without the action.
      if (record.is_object()) record["action"] = action;
      base::log("[workspace] Caption {}", action);
      broadcast_event(record);
      co_return ok_answer({{"ok", true},
                           {"action", action},
                           {"_hint", action == "hide" ? std::string_view("Caption hidden.") : kCaptionShownHint}});
    }
    if (sub == "/notification") co_return co_await notification_request(body, context.bridge);
  } else if (method == "DELETE") {
    if (sub == "/caption") {
      // Sends the same type and action as a POST with "hide", but takes nothing from the body.
      co_return send_event("[workspace] Caption hide", {{"type", "caption"}, {"action", "hide"}});
    }
    if (sub == "/sharing") co_return co_await sharing_stop(context.bridge);
  } else if (method == "GET") {
    if (sub == "/screenshot") co_return co_await screenshot_status(context.bridge);
  } else if (method == "PATCH") {
    if (sub == "/audio") co_return co_await audio_request(body, context.bridge);
    if (sub == "/recording") co_return co_await recording_request(body, context.bridge);
    if (sub == "/sharing") co_return co_await sharing_request(body, context.bridge);
    // The clock is dereferenced here, so the options given to handle_workspace_api must have set
    // it. It dates the check for a stale recording marker.
    if (sub == "/screenshot") co_return co_await screenshot_capture(body, context.bridge, *context.clock);
  }
  // Reached by a method and subpath that no branch above takes; the text matches the one that
  // route gives.
  co_return not_found_answer(fmt::format("Unknown workspace endpoint: {} /current{}", method, sub));
}

}  // namespace td::layout
