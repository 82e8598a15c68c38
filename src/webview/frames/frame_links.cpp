/*
 * Receives the messages that page scripts in frames send through two reply handlers and turns them
 * into desktop work. attach_frame_links registers each handler, adds its script for later
 * documents and runs it once in the loaded one. A link message is answered with null at once and
 * goes to handle_app_link, which chooses between an event, a download task and the desktop's
 * opener. A paste message is answered later: the clipboard is read on the blocking pool and the
 * result travels back to the main loop as the reply. The desktop's part of the work comes from the
 * slot in frame_link_desk.
 */
#include "webview/frames/frame_links.h"

#include <webkit2/webkit2.h>

#include <memory>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "webview/capture/clipboard_image.h"
#include "webview/frames/frame_bus.h"
#include "webview/frames/frame_download.h"
#include "webview/frames/frame_world.h"
#include "webview/frames/scripts.h"
#include "webview/window/main_webview.h"

namespace td::webview {

namespace {

// WebKit counts references on a reply, so ReplyPtr gives its one reference back here instead of
// deleting the object.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// The null is built in the message's own context, because a JavaScript value belongs to the
// context it was made in.
void reply_null(JSCValue* message, WebKitScriptMessageReply* reply) {
  shell::GObjectPtr<JSCValue> null(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null.get());
}

// A message that is not a string leaves the text empty but is still answered, so the page's
// promise settles. TRUE tells WebKit that the message was handled.
gboolean on_app_link(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer bus) {
  std::string text;
  if (jsc_value_is_string(message)) {
    const shell::GCharPtr raw(jsc_value_to_string(message));
    if (raw) text = base::utf8_lossy(raw.get());
  }
  // The page never waits for the work.
  reply_null(message, reply);
  handle_app_link(text, static_cast<const FrameBusHost*>(bus)->options().download_fixture_ports);
  return TRUE;
}

// Carries one paste reply across threads. The context is kept because the answer has to be created
// in it after the message may be gone.
struct PasteAnswer {
  ReplyPtr reply;
  shell::GObjectPtr<JSCContext> context;
  std::optional<std::string> b64;
};

// Runs from the main context, where WebKit objects may be touched. No image is answered with null.
// The source is removed after one run, and the destroy function given with it frees the struct.
gboolean answer_paste(gpointer data) {
  auto* answer = static_cast<PasteAnswer*>(data);
  shell::GObjectPtr<JSCValue> value(answer->b64 ? jsc_value_new_string(answer->context.get(), answer->b64->c_str())
                                                : jsc_value_new_null(answer->context.get()));
  webkit_script_message_reply_return_value(answer->reply.get(), value.get());
  return G_SOURCE_REMOVE;
}

gboolean on_paste(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto answer = std::make_shared<PasteAnswer>();
  // The extra reference keeps the reply usable after this handler has returned, since the answer
  // comes later.
  answer->reply.reset(webkit_script_message_reply_ref(reply));
  answer->context = shell::retain(jsc_value_get_context(message));
  // Reading the clipboard waits on another program; the main loop never does.
  boost::asio::post(base::blocking_pool(), [answer] {
    const auto desk = frame_link_desk().get();
    // Moving the reply and the context out leaves the pool's copy empty, so their last references
    // go with this object after answer_paste and not on the pool thread.
    auto* moved = new PasteAnswer{std::move(answer->reply), std::move(answer->context), std::nullopt};
    moved->b64 = desk->clipboard_png_b64 ? desk->clipboard_png_b64() : clipboard_png_b64();
    // Base64 holds 3 bytes in 4 characters, so the length times 3 / 4096 is the size in KB: 8192
    // characters are logged as 6 KB.
    base::log("[clipboard] paste shim: a page paste had no image; clipboard image {}",
              moved->b64 ? fmt::format("{} KB supplied", moved->b64->size() * 3 / 4096) : std::string("none"));
    g_main_context_invoke_full(nullptr, 200, answer_paste, moved,
                               [](gpointer data) { delete static_cast<PasteAnswer*>(data); });
  });
  return TRUE;
}

void add_world_script(WebKitUserContentManager* manager, const std::string& source) {
  const std::string world(kFrameBusWorld);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, world.c_str(),
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void run_now(WebKitWebView* view, const std::string& source) {
  const std::string world(kFrameBusWorld);
  webkit_web_view_evaluate_javascript(view, source.c_str(), static_cast<gssize>(source.size()), world.c_str(),
                                      nullptr, nullptr, nullptr, nullptr);
}

// A handler, its script and its signal, or nothing when the name is taken in the world.
template <class Handler>
void install(WebKitWebView* view, WebKitUserContentManager* manager, std::string_view name, const std::string& source,
             Handler handler, gpointer data = nullptr) {
  const std::string world(kFrameBusWorld);
  const std::string handler_name(name);
  // Registration has to come first: a refused name returns before a script is added or a signal
  // connected, so attaching again does not handle a message twice.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name.c_str(),
                                                                              world.c_str())) {
    return;
  }
  add_world_script(manager, source);
  const std::string signal = "script-message-with-reply-received::" + handler_name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(handler), data);
  run_now(view, source);
}

}  // namespace

base::Slot<FrameLinkDesk>& frame_link_desk() {
  // One install point for the whole process: entry/ installs the real frame link desk here.
  static base::Slot<FrameLinkDesk> slot(base::unavailable, FrameLinkDesk{});
  return slot;
}
TD_LIST_SLOT(webview, frame_link_desk);

void handle_app_link(std::string_view text, std::vector<std::uint16_t> fixture_ports) {
  if (text.starts_with('{')) {
    // With exceptions off, broken JSON gives a discarded value, which is no object and is dropped
    // below.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !main_webview()) return;
    // An address for a tab wins over a download when a message has both. A missing member is sent
    // on as null.
    if (message.contains("nav")) {
      auto member = [&](const char* key) { return message.contains(key) ? message[key] : nlohmann::json(); };
      shell::Shell::instance().emit("td-frame-nav", {{"tab", member("tab")}, {"url", member("url")}});
      return;
    }
    base::spawn_task("frame-download", frame_download(std::move(message), std::move(fixture_ports)));
    return;
  }
  // Text that does not begin with a brace is taken as a bare address and dropped unless the desk
  // recognises its scheme.
  const auto desk = frame_link_desk().get();
  const auto scheme = desk->scheme_of(text);
  if (!scheme || !main_webview()) return;
  base::log("[link] {} link clicked in a frame", *scheme);
  desk->open_app_link(text, *scheme);
}

void attach_frame_links(WebKitWebView* view, WebKitUserContentManager* manager, const FrameBusHost& bus) {
  shell::expect_main_thread();
  install(view, manager, kAppLinkHandler, shell::script_call(app_link_script(), nlohmann::json::object()), on_app_link,
          const_cast<FrameBusHost*>(&bus));
  install(view, manager, kPasteHandler, shell::script_call(paste_shim_script(), nlohmann::json::object()), on_paste);
}

}  // namespace td::webview
