// The page bridge: calls from page scripts to native commands, with answers, and events from
// native code to pages.

#include <array>

#include "base/log.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "shell/script_call.h"
#include "shell/scripts.h"
#include "shell/shell_impl.h"

namespace td::shell {

namespace {

constexpr const char* kHandlerName = "tdInvoke";  // also in the signal name below
// bridge_script sends this list to the page, while run_window_operation has a branch for each
// name. A new operation needs both, and the array's length raised with it.
constexpr std::array<std::string_view, 14> kWindowOperations = {
    "close",         "hide",         "show",       "focus",         "minimize",     "unminimize",
    "maximize",      "unmaximize",   "toggle_maximize", "is_maximized", "is_fullscreen", "set_fullscreen",
    "set_title",     "start_dragging"};

// The origin of the page a web view shows now.
std::string page_origin(WebKitWebView* view) {
  // A missing view, an absent address and one without an origin all give "", which the callers
  // then put to the trust test like any other origin.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return origin_of(uri ? uri : "").value_or("");
}

// The native operations on the caller's own window, answered at once.
void run_window_operation(Window& window, std::string_view op, const nlohmann::json& args, InvokeResponder& reply) {
  // Operations without a result fall through to the single resolve at the end. Queries and
  // rejections return at once, so each path answers the page exactly once.
  if (op == "close") {
    window.close();
  } else if (op == "hide") {
    window.hide();
  } else if (op == "show") {
    window.show();
  } else if (op == "focus") {
    window.focus();
  } else if (op == "minimize") {
    window.minimize();
  } else if (op == "unminimize") {
    window.unminimize();
  } else if (op == "maximize") {
    window.maximize();
  } else if (op == "unmaximize") {
    window.unmaximize();
  } else if (op == "toggle_maximize") {
    window.is_maximized() ? window.unmaximize() : window.maximize();
  } else if (op == "is_maximized") {
    return reply.resolve(window.is_maximized());
  } else if (op == "is_fullscreen") {
    return reply.resolve(window.is_fullscreen());
  } else if (op == "set_fullscreen") {
    // contains must come before the index: args is const here, and reading a missing key of a
    // const JSON object is undefined.
    if (!args.contains("value") || !args["value"].is_boolean()) return reply.reject("value must be a boolean");
    window.set_fullscreen(args["value"].get<bool>());
  } else if (op == "set_title") {
    if (!args.contains("title") || !args["title"].is_string()) return reply.reject("title must be a string");
    window.set_title(args["title"].get<std::string>());
  } else if (op == "start_dragging") {
    window.start_dragging();
  } else {
    return reply.reject(no_such_command_error(std::string("shell:window|") + std::string(op)));
  }
  reply.resolve(nullptr);
}

void run_shell_operation(Shell::Impl& impl, WindowEntry& entry, const InvokeCall& call, InvokeResponder& reply) {
  constexpr std::string_view kWindow = "shell:window|";
  if (call.command.starts_with(kWindow)) {
    // The prefix is cut off first: "shell:window|focus" arrives as "focus". The window is the
    // caller's own entry, so args can't name another one.
    return run_window_operation(*entry.window, std::string_view(call.command).substr(kWindow.size()), call.args,
                                reply);
  }
  if (call.command == "shell:event|emit" || call.command == "shell:event|emit_to") {
    const auto& args = call.args;
    if (!args.contains("event") || !args["event"].is_string() || args["event"].get<std::string>().empty()) {
      return reply.reject("event must be a non-empty string");
    }
    // A missing payload is sent as null. The source label comes from the window entry found by
    // token, not from the page's arguments.
    AppEvent event{args["event"].get<std::string>(), args.value("payload", nlohmann::json()), call.window_label};
    std::string target;
    if (call.command == "shell:event|emit_to") {
      if (!args.contains("target") || !args["target"].is_string()) return reply.reject("target must be a string");
      target = args["target"].get<std::string>();
      // An empty target is what a plain emit passes to dispatch_event, so emit_to must refuse it
      // to keep the two apart.
      if (target.empty()) return reply.reject("target must be a string");
    }
    impl.dispatch_event(target, event);
    return reply.resolve(nullptr);
  }
  reply.reject(no_such_command_error(call.command));
}

// Answers go back on the main thread, through the reply WebKit gave us.
InvokeResponder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The answer may come long after the signal handler has returned, so the reply and its context
  // are held by references of their own. The posted job below releases them, so this callback must
  // run exactly once for each responder: a second run would release them twice, and without a run
  // they would stay allocated.
  webkit_script_message_reply_ref(reply);
  if (context) g_object_ref(context);
  return InvokeResponder([reply, context](bool ok, std::string payload) {
    post_to_main([reply, context, ok, payload = std::move(payload)] {
      // A successful payload is handed over as a JavaScript string made in the page's context;
      // without a context there is nothing to make it in, so the page gets an error instead.
      if (ok && context) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(context, payload.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, ok ? "no script context" : payload.c_str());
      }
      webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    });
  });
}

// Takes a page's message through a fixed row of gates: its shape, the window token, the page's
// origin, the form of the arguments and the capability check. Only then is the command routed,
// "shell:" ones to run_shell_operation and others to the installed handler. A gate that fails
// rejects through the responder and still returns TRUE, since the message has been dealt with.
gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& impl = *static_cast<Shell::Impl*>(data);
  InvokeResponder responder = make_responder(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder.reject("invalid invoke message");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
  // rejected by the next test.
  const auto message = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject("invalid invoke message");
    return TRUE;
  }
  InvokeCall call;
  call.command = message["cmd"].get<std::string>();
  WindowEntry* entry = impl.entry_by_token(message["token"].get<std::string>());
  // The origin is read from the web view's present address, not from the message, so a window that
  // has moved to another site is judged by where it is now, even with a valid token.
  call.origin = entry ? page_origin(entry->window->web_view()) : "";
  if (!entry || !Shell::instance().is_trusted_origin(call.origin)) {
    responder.reject(not_allowed_error(call.command));
    return TRUE;
  }
  call.window_label = entry->window->label();
  call.webview_label = entry->window->webview_label();
  const auto args = message.value("args", nlohmann::json::object());
  // Missing or null arguments become an empty object, so later code can look up keys without
  // testing the type. Others, such as [1], are rejected just below.
  call.args = args.is_object() ? args : nlohmann::json::object();
  if (!args.is_object() && !args.is_null()) {
    responder.reject("invoke arguments must be an object");
    return TRUE;
  }
  // Without an installed check every command is refused. The test stands before the routing, so it
  // covers the built-in "shell:" commands as well.
  if (!impl.capability_check || !impl.capability_check(call)) {
    responder.reject(not_allowed_error(call.command));
    return TRUE;
  }
  if (call.command.starts_with("shell:")) {
    run_shell_operation(impl, *entry, call, responder);
    return TRUE;
  }
  if (!impl.invoke_handler) {
    responder.reject(no_such_command_error(call.command));
    return TRUE;
  }
  // WebKit calls this function through GLib's C signal code, which a C++ exception must not cross,
  // so a standard exception from the handler is logged here.
  try {
    impl.invoke_handler(std::move(call), std::move(responder));
  } catch (const std::exception& e) {
    base::log("[shell] invoke handler failed: {}", e.what());
  }
  return TRUE;
}

}  // namespace

// The script is made for one window: its token is what on_invoke_message uses to find the entry
// again, so a script must not be shared between windows. The origins are the built-in page origins
// followed by the configured ones.
std::string bridge_script(const Shell::Impl& impl, const WindowEntry& entry) {
  nlohmann::json origins = nlohmann::json::array();
  for (auto origin : kShellPageOrigins) origins.push_back(origin);
  for (const auto& origin : impl.trusted_origins) origins.push_back(origin);
  nlohmann::json operations = nlohmann::json::array();
  for (auto op : kWindowOperations) operations.push_back(op);
  const nlohmann::json config = {
      {"token", entry.token},
      {"handler", kHandlerName},
      {"origins", origins},
      {"windowLabel", entry.window->label()},
      {"webviewLabel", entry.window->webview_label()},
      {"windowOperations", operations},
  };
  return script_call(page_bridge_source(), config);
}

void connect_bridge(Shell::Impl& impl, WebKitUserContentManager* manager) {
  expect_main_thread();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  // The part after "::" must equal kHandlerName, or messages would arrive without reaching the
  // callback. The signal keeps a bare pointer to impl, which must therefore outlive the manager's
  // connection.
  g_signal_connect(manager, "script-message-with-reply-received::tdInvoke", G_CALLBACK(on_invoke_message), &impl);
}

void send_event_to_page(const Window& window, const AppEvent& event) {
  expect_main_thread();
  WebKitWebView* view = window.web_view();
  // The origin is tested anew for each event, so a window that has since gone to an untrusted page
  // is passed over silently and its payload stays native.
  if (!view || !Shell::instance().is_trusted_origin(page_origin(view))) return;
  const std::string script = script_call(
      event_dispatch_script(),
      {{"event", event.name}, {"payload", event.payload}, {"source", event.source_label}});
  // No completion callback is given, so a script error in the page is not reported back here.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace td::shell
