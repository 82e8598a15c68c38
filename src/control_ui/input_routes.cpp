// Synthetic input in the main window for an agent the person at the desk can watch: the AI
// cursor that glides to a point, DOM clicks there or on a selector, and the web inspector. The
// page scripts are handed over and not waited for.

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/window/shortcuts.h"
#include "base/log.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "control_ui/scripts.h"
#include "control_ui/ui_routes.h"
#include "core/diagnostics/diagnostics.h"
#include "core/health/input_events.h"
#include "shell/app_shell.h"
#include "shell/script_call.h"
#include "webview/window/scripts.h"

namespace td::control::ui {
namespace {

using nlohmann::json;

constexpr std::string_view kMain = "td";

std::string text_or(const json& body, std::string_view name, std::string fallback) {
  const json* value = readers::member(body, name);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

boost::asio::awaitable<bool> has_main_view(const SharedApp& app) {
  if (!app) co_return false;
  const auto labels = co_await app->window_labels_async();
  co_return std::find(labels.begin(), labels.end(), kMain) != labels.end();
}

// Handed to the page; what it does there is not read back.
void send(const SharedApp& app, std::string script) {
  app->eval(kMain, std::move(script), [](shell::AppShell::EvalResult) {});
}

struct Point {
  double x = 0;
  double y = 0;
};

// How long the cursor an agent moved stays in view after its last move.
constexpr int kCursorShownMs = 15000;

std::string cursor_call(const json& call) { return shell::script_call(webview::ai_cursor_script(), call); }

std::string cursor_move(const Point& point, const std::string& label) {
  return cursor_call({{"op", "move"}, {"x", point.x}, {"y", point.y}, {"label", label}, {"hide_ms", kCursorShownMs}});
}

// The point from {selector} (its centre in the shell page) or {x, y}; the refusal answer otherwise.
boost::asio::awaitable<std::expected<Point, json>> resolve_point(const json& body, const std::string& selector,
                                                                 bool use_selector, std::string_view what) {
  if (!selector.empty()) {
    if (!use_selector) co_return Point{};
    auto centre = co_await diagnostics::resolve_shell_selector_center(selector);
    if (!centre) co_return std::unexpected(json{{"error", centre.error()}, {"ok", false}, {"selector", selector}});
    co_return Point{centre->first, centre->second};
  }
  const auto x = readers::floating(readers::member(body, "x"));
  const auto y = readers::floating(readers::member(body, "y"));
  if (!x || !y) {
    co_return std::unexpected(json{
        {"error", fmt::format("pass either {{selector}} or {{x,y}}, refusing a blind (0,0) {}", what)}, {"ok", false}});
  }
  co_return Point{*x, *y};
}

boost::asio::awaitable<DispatchResult> post_click(RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const std::string selector = text_or(*read, "selector", "");
  if (selector.empty()) co_return ok_json({{"error", "missing 'selector' field"}});
  const bool main = co_await has_main_view(call.app);
  if (!main) co_return ok_json({{"error", "no main window"}});
  send(call.app, shell::script_call(selector_click_script(), json{{"selector", selector}}));
  co_return ok_json({
      {"_hints",
       {{"note",
         "Clicks by CSS selector. PREFER /ai-cursor/click for coordinate-based clicks, it shows the cursor and uses "
         "CDP."},
        {"related", {"/ai-cursor/click", "/eval", "/query"}}}},
      {"ok", true},
      {"selector", selector},
  });
}

boost::asio::awaitable<DispatchResult> post_mouse_click(RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const double x = readers::floating(readers::member(*read, "x")).value_or(-1);
  const double y = readers::floating(readers::member(*read, "y")).value_or(-1);
  if (x < 0 || y < 0) co_return ok_json({{"error", "missing x or y (relative to window, 0.0-1.0)"}});
  co_return ok_json({
      {"error", "native mouse clicks are not available on Linux"},
      {"hint", "Use POST /ai-cursor/click (a DOM click in Tessaren's window) or POST /eval."},
      {"ok", false},
  });
}

boost::asio::awaitable<DispatchResult> post_cursor_click(RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const json& body = *read;
  const std::string selector = text_or(body, "selector", "");
  const std::string label = text_or(body, "label", "");
  const std::string window = text_or(body, "window", std::string(kMain));
  const std::string button = health::cdp_button(readers::member(body, "button"));
  const std::uint32_t modifiers = health::cdp_modifiers(readers::member(body, "modifiers"));
  const auto hover_member = readers::whole_number(readers::member(body, "hoverMs"));
  const std::int64_t hover = hover_member && *hover_member >= 0 ? *hover_member : (modifiers ? 300 : 0);

  auto point = co_await resolve_point(body, selector, window == kMain, "click");
  if (!point) co_return ok_json(point.error());
  base::log("[ai-cursor] click at ({}, {}) selector='{}' modifiers={} button={} hover={}ms label={}", point->x,
            point->y, selector, modifiers, button, hover, label);

  const bool main = co_await has_main_view(call.app);
  if (window == kMain && main) {
    send(call.app, cursor_move(*point, label));
  }
  if (window != kMain) {
    co_return ok_json({
        {"error",
         fmt::format("window '{}': clicks in child windows are not available on Linux (no DevTools protocol there)",
                     window)},
        {"hint", "Click in the main window, or use POST /eval to act on the page."},
        {"ok", false},
    });
  }
  const int button_number = button == "right" ? 2 : button == "middle" ? 1 : 0;
  const std::int64_t delay = 500 + hover;
  const json click{
      {"x", point->x},
      {"y", point->y},
      {"button", button_number},
      {"modifiers",
       {{"ctrlKey", (modifiers & health::kCtrlBit) != 0},
        {"shiftKey", (modifiers & health::kShiftBit) != 0},
        {"altKey", (modifiers & health::kAltBit) != 0},
        {"metaKey", (modifiers & health::kMetaBit) != 0}}},
      {"delay", delay},
  };
  if (main) send(call.app, shell::script_call(dom_click_script(), click));
  base::log("[ai-cursor] linux DOM click at ({}, {})", point->x, point->y);
  co_return ok_json({
      {"_hints",
       {{"note",
         "On Linux the click is DOM input (pointer and mouse events, then click) at that point in Tessaren's window. "
         "It reaches Tessaren's own UI; a cross-origin page inside a tab does not receive it."},
        {"verify", "Use POST /eval to check the result of the click."}}},
      {"delay_ms", delay},
      {"label", label},
      {"method", "dom-events"},
      {"ok", true},
      {"selector", selector},
      {"x", point->x},
      {"y", point->y},
  });
}

boost::asio::awaitable<DispatchResult> post_cursor_move(RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  const json& body = *read;
  const std::string selector = text_or(body, "selector", "");
  const std::string label = text_or(body, "label", "");
  auto point = co_await resolve_point(body, selector, true, "move");
  if (!point) co_return ok_json(point.error());
  base::log("[ai-cursor] move to ({}, {}) selector='{}' label={}", point->x, point->y, selector, label);
  const bool main = co_await has_main_view(call.app);
  if (!main) co_return ok_json({{"error", "TD window not found"}});
  send(call.app, cursor_move(*point, label));
  co_return ok_json({
      {"_hints",
       {{"next", fmt::format("Cursor shown for {}s. Use /ai-cursor/click to click, /ai-cursor/hide to dismiss early.",
                             kCursorShownMs / 1000)},
        {"coordinates",
         "Pass {selector} (resolved to the element's center in TD's shell document, works inside modal <dialog>s) or "
         "explicit {x,y} CSS pixels."},
        {"related", {"/ai-cursor/click", "/ai-cursor/hide", "/eval"}}}},
      {"label", label},
      {"ok", true},
      {"selector", selector},
      {"x", point->x},
      {"y", point->y},
  });
}

boost::asio::awaitable<DispatchResult> post_cursor_hide(RouteCall& call) {
  const bool main = co_await has_main_view(call.app);
  if (!main) co_return ok_json({{"error", "TD window not found"}});
  const json hide{{"op", "hide"}};
  send(call.app, cursor_call(hide));
  co_return ok_json({
      {"_hints",
       {{"note",
         "Hides the AI cursor overlay. The cursor auto-hides after 15s of inactivity, so this is only needed for "
         "immediate cleanup."},
        {"related", {"/ai-cursor/move", "/ai-cursor/click", "/eval"}}}},
      {"ok", true},
  });
}

boost::asio::awaitable<DispatchResult> devtools(RouteCall& call) {
  const bool main = co_await has_main_view(call.app);
  if (!main) co_return ok_json({{"error", "no main window"}});
  if (auto opened = app::open_devtools(); !opened) co_return ok_json({{"error", opened.error()}});
  co_return ok_json({
      {"_hints",
       {{"note",
         "Opens the WebKit Web Inspector (also Ctrl+Shift+I). For scripted access use POST /eval-in, which goes "
         "through Tessaren's frame bus on Linux."},
        {"related", {"/targets", "/cdp-info", "/ports"}}}},
      {"note", "DevTools opened"},
      {"ok", true},
  });
}

}  // namespace

void install_input_routes() {
  install_route_handlers({{keys::kPostClick, &post_click},
                          {keys::kPostMouseClick, &post_mouse_click},
                          {keys::kPostAiCursorClick, &post_cursor_click},
                          {keys::kPostAiCursorMove, &post_cursor_move},
                          {keys::kPostAiCursorHide, &post_cursor_hide},
                          {keys::kGetDevtools, &devtools},
                          {keys::kPostDevtools, &devtools}});
}

}  // namespace td::control::ui
