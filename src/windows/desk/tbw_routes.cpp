/*
 * Turns the control API's requests into events for the window code: a handler reads the body,
 * checks it and emits, so an ok answer there does not say whether a window has changed yet.
 * Closing a window is different and awaits the shell itself. The reads answer by label from the
 * tab registry and the page builders, and the speed requests run as blocking work. new_tbw_label
 * hands out the labels that tie a request, its event and the window together.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "net/url_parts.h"
#include "shell/app_shell.h"
#include "windows/desk/desk.h"
#include "core/windows/tab_registry.h"
#include "core/windows/window_pages.h"
#include "core/windows/windows.h"

// The control API's routes of the standalone windows: opening and closing them, the chrome bar's
// page, its navigation and hover reports, the tab state it polls, the tooltip card and the speed
// control.

namespace td::windows {
namespace {

using control::DispatchResult;
using control::ok_html;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

const json* member(const json& body, std::string_view name) { return control::readers::member(body, name); }

// The member when it is a text; a mistyped member counts as absent.
std::optional<std::string> text_member(const json& body, std::string_view name) {
  const json* value = member(body, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string label_of(const RouteCall& call) { return control::readers::query_label(call.query).value_or(""); }

void emit(const RouteCall& call, std::string_view event, const json& payload) {
  if (call.app) call.app->emit(event, payload);
}

// An address a standalone window may open: http or https (written in lower case) with a host.
bool openable(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  const auto parts = net::parse_url(url);
  return parts && !parts->host.empty();
}

// The wiki and forum whose pages a standalone window opens signed in are the ones
// install_tbw_routes was handed.
boost::asio::awaitable<DispatchResult> post_open(const WikiLinkSettings& wiki_links, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string url(base::trim(text_member(*body, "url").value_or("")));
  if (!openable(url)) {
    co_return ok_json({{"ok", false},
                       {"error", "missing or non-http(s) 'url'"},
                       {"_hints",
                        {{"note",
                          "POST /tbw/open {\"url\": \"https://example.com\"} opens the address in a standalone Tessaren "
                          "browser window."},
                         {"related", {"/open-url", "/browser-picker/prefs"}}}}});
  }
  // Runs after the check and before the event, so that the window is opened on the signed-in
  // address. When nothing comes back, the trimmed address of the caller stands.
  if (auto signed_in = co_await wiki_logged_in_url(url, wiki_links)) url = std::move(*signed_in);
  // The label is chosen here rather than by the window code, since the window is built only once
  // the event arrives and the answer must already name it. The caller can pass the same label to
  // the close and navigation routes.
  const std::string label = new_tbw_label();
  emit(call, "tbw-open", {{"url", url}, {"label", label}});
  co_return ok_json({{"ok", true},
                     {"opened", "tbw"},
                     {"url", url},
                     {"label", label},
                     {"_hints",
                      {{"note",
                        "Emitted tbw-open: TD builds the window on its main thread (label tbw-<ts>, 1200x800 centered, "
                        "webview badge icon). This bypasses the Browser Picker by design; use POST /open-url to let "
                        "the user pick a surface instead."},
                       {"related", {"/open-url", "/browser-profiles", "/tbw/close"}}}}});
}

boost::asio::awaitable<DispatchResult> post_close(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string label(base::trim(text_member(*body, "label").value_or("")));
  if (!label.starts_with("tbw-")) {
    co_return ok_json({{"ok", false},
                       {"error", "label must start with 'tbw-' (only tbw windows can be closed here)"},
                       {"_hints",
                        {{"note",
                          "POST /tbw/close {\"label\": \"tbw-<ts>\"} closes an tbw opened by /tbw/open (its label is "
                          "in that response)."},
                         {"related", {"/tbw/open", "/tbw/state"}}}}});
  }
  // Records whether the label was listed before closing; the answer's ok and error follow from
  // this, not from how the close went. Without an app handle it stays false, which gives the same
  // answer as an unknown label.
  bool found = false;
  if (call.app) {
    const auto labels = co_await call.app->window_labels_async();
    found = std::find(labels.begin(), labels.end(), label) != labels.end();
    if (found) co_await call.app->close_window_async(label);
  }
  co_return ok_json({{"ok", found},
                     {"label", label},
                     {"error", found ? json(nullptr) : json("no tbw window with that label (already closed?)")},
                     {"_hints", {{"note", "Closes the tbw window with this label."}, {"related", {"/tbw/open", "/tbw/state"}}}}});
}

// These are the actions nav_action in tbw_windows.cpp has a branch for, so a new one has to be
// added in both places. tip-show and tip-hide are left out because post_tooltip emits them itself
// over the same event.
constexpr std::string_view kNavActions[] = {"back", "forward", "reload", "go", "move", "new-tab", "switch-tab", "close-tab"};

boost::asio::awaitable<DispatchResult> post_nav(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto label = text_member(*body, "label");
  const auto action = text_member(*body, "action");
  const bool known = action && std::find(std::begin(kNavActions), std::end(kNavActions), *action) != std::end(kNavActions);
  if (!label || label->empty() || !known) {
    co_return ok_json({{"ok", false},
                       {"error", "label + action (back|forward|reload|go|move|new-tab|switch-tab|close-tab) required"}});
  }
  // Both are passed on with whatever type they came in, or as null when absent. The receiving
  // handler takes url only as a text and tab only as a non-negative whole number, so a switch-tab
  // with the tab "2" in quotes is answered ok yet switches nothing.
  const json* url = member(*body, "url");
  const json* tab = member(*body, "tab");
  emit(call, "tbw-nav",
       {{"label", *label}, {"action", *action}, {"url", url ? *url : json(nullptr)}, {"tab", tab ? *tab : json(nullptr)}});
  co_return ok_json({{"ok", true}});
}

boost::asio::awaitable<DispatchResult> get_state(const webview::FrameBus& frames, RouteCall& call) {
  const std::string label = label_of(call);
  // Started at each poll that names a window and not awaited, so the answer below carries what the
  // registry holds now and is not delayed by the icons.
  if (!label.empty()) base::spawn_task("tbw_tab_icon_task", capture_missing_favicons(frames, label, base::system_clock()));
  const auto snapshot = tbw_tabs_snapshot(label);
  const auto url = tbw_get_url(label);
  json tabs = json::array();
  // A label without a snapshot still gets an ok answer, with an empty tab list and active 0.
  if (snapshot) {
    for (const TbwTab& tab : snapshot->tabs) tabs.push_back(tab_json(tab));
  }
  co_return ok_json({{"ok", true},
                     {"label", label},
                     {"url", url ? json(*url) : json(nullptr)},
                     {"tabs", std::move(tabs)},
                     {"active", snapshot ? snapshot->active : 0}});
}

boost::asio::awaitable<DispatchResult> get_chrome(RouteCall& call) { co_return ok_html(tbw_chrome_html(label_of(call))); }

boost::asio::awaitable<DispatchResult> get_tip(RouteCall& call) { co_return ok_html(tbw_tip_html(label_of(call))); }

boost::asio::awaitable<DispatchResult> post_chrome_toggle(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto label = text_member(*body, "label");
  if (!label || label->empty()) co_return ok_json({{"ok", false}, {"error", "missing 'label'"}});
  emit(call, "tbw-chrome-toggle", {{"label", *label}});
  co_return ok_json({{"ok", true},
                     {"toggled", *label},
                     {"_hints",
                      {{"note",
                        "Adds the standard tbw chrome bar (URL box, nav) to a chromeless tbw window, or removes it if "
                        "present. The settings window triggers this with Ctrl+Shift+L."},
                       {"related", {"/tbw/open"}}}}});
}

boost::asio::awaitable<DispatchResult> post_tooltip(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string label = text_member(*body, "label").value_or("");
  if (label.empty()) co_return ok_json({{"ok", true}});
  const json* show_member = member(*body, "show");
  const bool show = show_member != nullptr && show_member->is_boolean() && show_member->get<bool>();
  // The card is stored before the event goes out, because position_tip reads it back by label when
  // it handles tip-show; emitted first, the event could find the card of the tab hovered before. A
  // hide leaves the stored card as it is.
  if (show) {
    tbw_set_tip(label, {text_member(*body, "favicon").value_or(""), text_member(*body, "title").value_or(""),
                        text_member(*body, "url").value_or("")});
  }
  const double x = control::readers::floating(member(*body, "x")).value_or(0);
  const double y = control::readers::floating(member(*body, "y")).value_or(0);
  emit(call, "tbw-nav", {{"label", label}, {"action", show ? "tip-show" : "tip-hide"}, {"x", x}, {"y", y}});
  co_return ok_json({{"ok", true}});
}

boost::asio::awaitable<DispatchResult> get_tip_state(RouteCall& call) {
  const auto card = tbw_get_tip(label_of(call)).value_or(TbwTipCard{});
  co_return ok_json({{"favicon", card.favicon}, {"title", card.title}, {"url", card.url}});
}

constexpr std::string_view kSpeedNote =
    "A browsing window that is not in front is slowed to a few frames a second, like Chrome's background tabs, so a "
    "3D page or animation cannot load the GPU every Tessaren view shares. POST /tbw/speed {target: label or part of "
    "the title, minutes: 1-120, reason} keeps one at full speed (renewable; it lapses by itself); minutes 0 ends a "
    "lease. A window being recorded (POST /recording/native/start {source: \"window:<title>\"}) runs at full speed "
    "automatically.";

// Takes the request by value so that the coroutine owns it, then moves it into the blocking job. A
// refusal is turned into its own JSON answer and an exception into a plain ok false, so callers
// get a JSON value either way.
boost::asio::awaitable<json> speed(json request) {
  try {
    auto ask = [request = std::move(request)] {
      auto outcome = base::tbw_speed(request);
      return outcome ? std::move(*outcome) : outcome.error().answer();
    };
    co_return co_await base::post_blocking("tbw-speed", std::move(ask));
  } catch (const std::exception&) {
    co_return json{{"ok", false}};
  }
}

boost::asio::awaitable<DispatchResult> get_speed(RouteCall&) {
  json request{{"op", "list"}};
  json answer = co_await speed(std::move(request));
  // Setting a member on a JSON array, text or number throws, so the hints are attached only to an
  // object.
  if (answer.is_object()) {
    answer["_hints"] = {{"note", kSpeedNote}, {"related", {"/recording/native/start", "/tbw/open"}}};
  }
  co_return ok_json(answer);
}

boost::asio::awaitable<DispatchResult> post_speed(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json request = std::move(*body);
  // Replaces any op the caller sent, so this route asks for a lease and nothing else. A body that
  // is not an object goes on unchanged.
  if (request.is_object()) request["op"] = "lease";
  co_return ok_json(co_await speed(std::move(request)));
}

}  // namespace

// Gives "tbw-" and the wall clock in milliseconds, raised where needed so that each label is
// higher than the one before. If last is 5000 and the clock also says 5000, the label is tbw-5001;
// if the clock has been set back to 4000, it is still tbw-5001.
std::string new_tbw_label() {
  // Window labels must be unique across the whole process.
  static std::atomic<std::int64_t> last{-1};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       base::system_clock().wall_now().time_since_epoch())
                       .count();
  // A clock before the epoch counts as 0; with last starting at -1, the lowest possible label is
  // tbw-0.
  std::int64_t candidate = std::max<std::int64_t>(now, 0);
  std::int64_t seen = last.load();
  // Two windows opened within one millisecond would share a label, and the second would fail.
  while (true) {
    const std::int64_t next = std::max(candidate, seen + 1);
    // On failure the exchange writes the current value of last into seen, so the next round works
    // out next afresh. That covers both another thread getting in first and the spurious failures
    // the weak form allows.
    if (last.compare_exchange_weak(seen, next)) return fmt::format("tbw-{}", next);
  }
}

void install_tbw_routes(webview::FrameBus frames, WikiLinkSettings wiki_links) {
  // The handlers keep the settings and the bus they were handed for as long as the table keeps
  // them; the open and state requests' frames hold a reference to them.
  auto links = std::make_shared<const WikiLinkSettings>(std::move(wiki_links));
  auto bus = std::make_shared<const webview::FrameBus>(std::move(frames));
  control::install_route_handlers({
      {control::keys::kPostTbwOpen, [links](RouteCall& call) { return post_open(*links, call); }},
      {control::keys::kPostTbwClose, &post_close},
      {control::keys::kPostTbwNav, &post_nav},
      {control::keys::kGetTbwState, [bus](RouteCall& call) { return get_state(*bus, call); }},
      {control::keys::kGetTbwChrome, &get_chrome},
      {control::keys::kPostTbwChromeToggle, &post_chrome_toggle},
      {control::keys::kPostTbwTooltip, &post_tooltip},
      {control::keys::kGetTbwTip, &get_tip},
      {control::keys::kGetTbwTipState, &get_tip_state},
      {control::keys::kGetTbwSpeed, &get_speed},
      {control::keys::kPostTbwSpeed, &post_speed},
  });
}

void install_window_routes(webview::FrameBus frames, WikiLinkSettings wiki_links) {
  install_tbw_routes(std::move(frames), std::move(wiki_links));
  install_pane_routes();
}

}  // namespace td::windows
