#include "control/dispatch.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "control/dispatcher.h"

namespace td::control {
namespace {

struct ControlDispatch {
  ControlDispatchFn dispatch = nullptr;
};

base::Slot<ControlDispatch>& control_dispatch_slot() {
  static base::Slot<ControlDispatch> slot;
  return slot;
}
TD_LIST_SLOT(control, control_dispatch_slot);

// The route table of this build.
boost::asio::awaitable<DispatchResult> default_route_dispatcher(std::string method, std::string path,
                                                                std::string query, net::Request request,
                                                                SharedApp app, RequestContext context) {
  return dispatch_route(std::move(method), std::move(path), std::move(query), std::move(request), std::move(app),
                        context);
}

}  // namespace

void set_control_dispatch(ControlDispatchFn fn) {
  static std::once_flag once;
  std::call_once(once, [fn] { control_dispatch_slot().install(ControlDispatch{fn}); });
}

ControlDispatchFn control_dispatch() { return control_dispatch_slot().get()->dispatch; }

base::Slot<RouteDispatcher>& route_dispatcher() {
  static base::Slot<RouteDispatcher> slot(std::make_shared<const RouteDispatcher>(RouteDispatcher{&default_route_dispatcher}));
  return slot;
}
TD_LIST_SLOT(control, route_dispatcher);

net::Response unknown_endpoint() {
  static const std::string body = [] {
    nlohmann::json endpoints = nlohmann::json::array({
        "GET /health",
        "GET /container-stats",
        "GET /container-status",
        "POST /container-restart",
        "POST /container-stop",
        "POST /container-exec {command}",
        "POST /container-pull-image {image}",
        "GET /setup/state",
        "POST /setup/state {state}",
        "POST /setup/run-step {id}: run a single install step",
        "POST /setup/run-all: run all pending install steps",
        "POST /setup/virgin-reset {options}: virgin reset with options",
        "POST /setup/force-close",
        "GET /cdp-info",
        "POST /eval {js}",
        "POST /click {selector}",
        "POST /mouse-click {x, y}",
        "POST /query {selector}",
        "POST /open-url {url}",
        "POST /claude-auth",
        "GET /diagnostics/all: run all diagnostic checks",
        "GET /diagnostics/{check}: run a single diagnostic check",
        "GET /claude/status: Claude Code install/auth/session status",
        "GET /claude/auth-check: deep auth check with token expiry",
        "POST /claude/open: open Claude Code chat panel",
        "POST /claude/open-with-message {message}: open with pre-filled message",
        "POST /claude/submit: click send button in Claude Code",
        "POST /claude/send {message}: inject + submit in one call",
        "GET /claude/sessions: list Claude Code chat sessions",
        "POST /claude/focus: focus Claude Code input",
        "POST /claude/new-conversation: start fresh conversation",
        "POST /claude/start-auth: click Claude sign-in button",
        "POST /claude/highlight-open-button {duration_secs}: glow animation on Open button",
        "POST /claude/inject-message {message}: set textarea value without submitting",
        "GET /container/logs?lines=N: tail container logs",
        "GET /container/env: list container env vars (masked)",
        "GET /container/ports: list published ports and accessibility",
        "GET /container/disk: disk usage breakdown",
        "POST /container/restart: alias for /container-restart",
    });
    return nlohmann::json{{"endpoints", endpoints}, {"error", "unknown endpoint"}}.dump();
  }();
  return json_answer(body, 404);
}

net::Response json_answer(std::string json, unsigned status) {
  return net::Response::json_text(status, std::move(json));
}

}  // namespace td::control
