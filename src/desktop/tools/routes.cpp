/*
 * Answers the HTTP routes for the annotate overlay, its global hotkey and dictation. Annotate
 * requests are reduced to a small record and emitted as an app event, while hotkey and dictation
 * calls go through `post_blocking` so that the coroutine does not wait on them itself. A missing
 * or malformed body is read as null and falls back to defaults. Refusals are also sent through
 * `ok_json`, with "ok": false in the object, so a caller has to read that field.
 */
#include "desktop/tools/routes.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "core/desktop/desktop.h"
#include "desktop/tools/hotkey.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using Awaitable = boost::asio::awaitable<control::DispatchResult>;

constexpr std::string_view kAnnotateNote =
    "The overlay is up for the HUMAN to draw on (pen|arrow|box|text|snip; mode auto = every mouse-up captures, multi "
    "= capture on Done or Enter). Leave tool or mode out (null here) and desktop annotate opens on the one the user "
    "last picked on its toolbar (Pen and Multi the first time); scope window starts on pen and auto. scope desktop "
    "(default) is a click-through layer over the monitor the pointer is on: the human holds Ctrl and drags to draw "
    "while every other click and key still reaches their apps, Enter copies (a preview card shows it), Esc cancels. "
    "scope window keeps it inside Tessaren. {close:true} dismisses it. The human can also start it anywhere with "
    "Win+Alt+A (GET/POST /annotate/hotkey). To capture without a human, use POST /screenshot instead.";

constexpr std::string_view kHotkeyNote =
    "The global shortcut that opens desktop annotate from any app, on the tool, colour and mode the user last picked "
    "(Pen, red and Multi the first time). POST {\"enabled\": false} turns it off (Settings > Tessaren > Annotate "
    "does the same). taken:true means another program already holds the key.";

// Gives null both for a missing key and for a body that is not an object, so handlers can test the
// result without checking the body first.
json member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

Awaitable post_annotate(control::RouteCall& call) {
  const auto body = co_await call.json_body();
  // Wrongly typed values are dropped, not refused: {"tool": 5, "scope": "screen"} becomes tool
  // null, mode null, close false, scope "desktop".
  const json values = body ? *body : json(nullptr);
  const json tool = member(values, "tool").is_string() ? member(values, "tool") : json(nullptr);
  const json mode = member(values, "mode").is_string() ? member(values, "mode") : json(nullptr);
  // Only the JSON boolean counts here; 1 or "true" compares unequal and leaves `close` false.
  const bool close = member(values, "close") == true;
  const std::string scope = member(values, "scope") == "window" ? "window" : "desktop";
  const json record = {{"tool", tool}, {"mode", mode}, {"close", close}, {"scope", scope}};
  bool ok = false;
  if (call.app) {
    const auto labels = co_await call.app->window_labels_async();
    // The window labelled "td" gets the event alone when it exists; otherwise the event is emitted
    // without a target.
    if (std::find(labels.begin(), labels.end(), "td") != labels.end()) {
      call.app->emit_to("td", "td-annotate", record);
    } else {
      call.app->emit("td-annotate", record);
    }
    // Reports that some window existed when the labels were read, not that an overlay opened.
    // Without an app, or with no windows, it is false.
    ok = !labels.empty();
  }
  json answer = record;
  answer["ok"] = ok;
  co_return control::ok_json(control::with_hints(answer, kAnnotateNote, {"/screenshot", "/ui/toast"}));
}

Awaitable get_annotate_hotkey(control::RouteCall&) {
  desktop::Answer status;
  try {
    // An exception from the worker gives a bare "ok": false, while an answer without a value gets
    // an explanatory text.
    status = co_await base::post_blocking("annotate-hotkey", [] { return desktop::annotate_hotkey_status(); });
  } catch (const std::exception&) {
    co_return control::ok_json({{"ok", false}});
  }
  if (!status) co_return control::ok_json({{"ok", false}, {"error", "the annotate hotkey is not available in this build"}});
  json answer = *status;
  // Indexing a JSON array, string or number by a key throws, so hints are added only to objects.
  if (answer.is_object()) answer["_hints"] = {{"note", kHotkeyNote}};
  co_return control::ok_json(answer);
}

Awaitable post_annotate_hotkey(control::RouteCall& call) {
  const auto body = co_await call.json_body();
  const json values = body ? *body : json(nullptr);
  // "fire" wins over "enabled": {"fire": true, "enabled": false} emits the event and leaves the
  // setting as it was. "fired" is true even without an app; "ok" tells whether the event was
  // emitted.
  if (member(values, "fire") == true) {
    const bool emitted = call.app != nullptr;
    if (call.app) call.app->emit("annotate-hotkey-fire", nullptr);
    co_return control::ok_json({{"ok", emitted}, {"fired", true}});
  }
  const json enabled = member(values, "enabled");
  // A body without a boolean "enabled" changes nothing and reads the status, as the GET route
  // does. The value is captured by copy, so the job does not depend on the coroutine's locals.
  auto run = [enabled]() -> desktop::Answer {
    if (enabled.is_boolean()) return desktop::annotate_hotkey_set(enabled.get<bool>());
    return desktop::annotate_hotkey_status();
  };
  desktop::Answer answer;
  try {
    answer = co_await base::post_blocking("annotate-hotkey", std::move(run));
  } catch (const std::exception&) {
    co_return control::ok_json({{"ok", false}});
  }
  if (!answer) co_return control::ok_json({{"ok", false}, {"error", "the annotate hotkey is not available in this build"}});
  co_return control::ok_json(*answer);
}

Awaitable post_dictate(control::RouteCall& call) {
  const auto body = co_await call.json_body();
  const bool show = body && member(*body, "show") == true;
  // `show` is true only for a literal true in the body; the job carries its own copies of the app
  // handle and the flag.
  auto run = [app = call.app, show]() -> desktop::Answer { return desktop::dictate_toggle(app, show); };
  desktop::Answer answer;
  try {
    answer = co_await base::post_blocking("dictate", std::move(run));
  } catch (const std::exception&) {
    // The worker failed: no report of the service's, only that it did not run.
    co_return control::ok_json({{"ok", false}});
  }
  if (!answer) co_return control::ok_json({{"ok", false}, {"error", "Dictation is not available on Linux."}});
  co_return control::ok_json(*answer);
}

}  // namespace

void install_desktop_tool_routes() {
  control::install_route_handlers({
      {control::keys::kPostAnnotate, &post_annotate},
      {control::keys::kGetAnnotateHotkey, &get_annotate_hotkey},
      {control::keys::kPostAnnotateHotkey, &post_annotate_hotkey},
      {control::keys::kPostDictate, &post_dictate},
  });
}

}  // namespace td::desktop::parts
