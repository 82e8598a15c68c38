/*
 * Keeps a live table of the frames in a web view's page, fed by a script that reports arrivals and
 * departures. watch_frame_origins hangs the table on the view's content manager and connects two
 * signals: on_report adds or removes an entry, and on_load_changed empties the table for a new
 * page. subframe_origins reads it. The table has no lock, because the callbacks and the public
 * functions run on the main thread.
 */
#include "webview/frames/frame_origins.h"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "shell/main_thread.h"
#include "webview/frames/scripts.h"

namespace td::webview {
namespace {

constexpr const char* kStateKey = "td-frame-origins";

// The frames of one web view's current page: document token to origin.
struct Frames {
  // Keyed by the frame's token, so two frames of one origin stay two entries.
  std::map<std::int64_t, std::string> origins;
};

// Kept on the web view's own content manager, which lives at least as long as its messages come.
Frames* frames_of(WebKitUserContentManager* manager) {
  return manager ? static_cast<Frames*>(g_object_get_data(G_OBJECT(manager), kStateKey)) : nullptr;
}
Frames* frames_of(WebKitWebView* view) {
  return view ? frames_of(webkit_web_view_get_user_content_manager(view)) : nullptr;
}

// The null reply goes out before any check, so a malformed report is answered too. A report {op:
// here, frame: 7} without an origin stores "null" under 7; {op: gone, frame: 7} removes that
// entry, and for an unknown token it does nothing.
gboolean on_report(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  if (JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message))) {
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
  }
  Frames* frames = frames_of(manager);
  if (!frames || !jsc_value_is_string(message)) return TRUE;
  char* raw = jsc_value_to_string(message);
  const auto report = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!report.is_object()) return TRUE;
  const auto op = report.find("op");
  const auto frame = report.find("frame");
  const auto origin = report.find("origin");
  if (op == report.end() || !op->is_string() || frame == report.end() || !frame->is_number_integer()) return TRUE;
  const auto token = frame->get<std::int64_t>();
  if (*op == "here") frames->origins[token] = origin != report.end() && origin->is_string() ? origin->get<std::string>() : "null";
  if (*op == "gone") frames->origins.erase(token);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Until the commit the old page is still the one shown, so its entries have to stay; clearing at
  // the start of a load would lose them if that load failed.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (Frames* frames = frames_of(view)) frames->origins.clear();
}

}  // namespace

void watch_frame_origins(WebKitWebView* view) {
  shell::expect_main_thread();
  // State already on the manager means the signals are connected, and connecting them again would
  // run each callback twice.
  if (!view || frames_of(view)) return;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  if (!manager) return;
  const std::string world(kFrameOriginWorld);
  const std::string handler(kFrameOriginHandler);
  // The table is in place before the first message can arrive, and GLib deletes it together with
  // the manager.
  g_object_set_data_full(G_OBJECT(manager), kStateKey, new Frames(),
                         [](gpointer data) { delete static_cast<Frames*>(data); });
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_report), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), world.c_str());
  const std::string source(frame_origin_reporter_script());
  WebKitUserScript* script =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::vector<std::string> subframe_origins(WebKitWebView* view) {
  shell::expect_main_thread();
  std::vector<std::string> out;
  if (const Frames* frames = frames_of(view)) {
    for (const auto& [frame, origin] : frames->origins) out.push_back(origin);
  }
  return out;
}

}  // namespace td::webview
