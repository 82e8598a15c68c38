#include "control/dispatch.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "control/dispatcher.h"

namespace td::control {
namespace {

template <class Fn>
std::atomic<Fn>& slot() {
  static std::atomic<Fn> value{nullptr};
  return value;
}

template <class Fn>
void set_once(Fn fn) {
  Fn expected = nullptr;
  slot<Fn>().compare_exchange_strong(expected, fn);
}

net::Response not_in_this_build(std::string_view what) {
  nlohmann::json body = {{"error", std::string(what) + " is not available in this build"}, {"ok", false}};
  return json_answer(body.dump(), 404);
}

// The route table of this build; set_route_dispatcher replaces it (tests install fakes).
boost::asio::awaitable<DispatchResult> default_route_dispatcher(std::string method, std::string path,
                                                                std::string query, net::Request request,
                                                                SharedApp app, RequestContext context) {
  return dispatch_route(std::move(method), std::move(path), std::move(query), std::move(request), std::move(app),
                        context);
}

boost::asio::awaitable<DispatchResult> default_gallery(std::string, std::string, std::string, net::Request) {
  co_return not_in_this_build("the extension gallery proxy");
}

}  // namespace

void set_control_dispatch(ControlDispatchFn fn) { set_once(fn); }
ControlDispatchFn control_dispatch() { return slot<ControlDispatchFn>().load(std::memory_order_acquire); }

// The later slots may be replaced: the route families' own issues install their handlers over
// the defaults, and tests install fakes.
void set_route_dispatcher(RouteDispatcherFn fn) { slot<RouteDispatcherFn>().store(fn); }
RouteDispatcherFn route_dispatcher() {
  RouteDispatcherFn fn = slot<RouteDispatcherFn>().load();
  return fn ? fn : &default_route_dispatcher;
}

void set_gallery_proxy(GalleryFn fn) { slot<GalleryFn>().store(fn); }
GalleryFn gallery_proxy() {
  GalleryFn fn = slot<GalleryFn>().load();
  return fn ? fn : &default_gallery;
}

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
