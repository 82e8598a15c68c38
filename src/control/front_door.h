#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/dispatch.h"
#include "control/route_table.h"
#include "control/safety.h"
#include "net/http_message.h"

// The first code that sees a control API request. Web pages in any browser on this computer can
// reach the loopback port, so the door refuses foreign Hosts and Origins, answers preflights,
// holds back blind catastrophic calls, and lets only our own pages read the answers.

namespace td::control {

// Host and Origin guards, the refusal of browser requests that no page of ours made (unless
// browser_may_reach), then the inner door, which passes on to `routes`. The server applies the
// CORS origin rule to what comes back (with an Origin the answer's access-control-allow-origin is
// exactly that Origin, without one it has none); the 403 refusals go out as built.
boost::asio::awaitable<DispatchResult> handle_control(net::Request request, SharedApp app, RouteDispatcher routes = {});

// What the route at this method and path lets a browser request reach that carries no Origin
// of ours (its row's mark; a route without one, or no route, acts or reveals).
Reach browser_reach(std::string_view method, std::string_view path);

// Whether a request without an Origin may reach a route of that mark: one without fetch
// metadata (curl, agents) or of our own origin always; one the browser marks "none" (the
// address bar, a link from mail or a terminal, also after a foreign site redirected it) only a
// top-level document load of a page of ours that neither acts nor reveals; one of another site
// only what is open to other sites; the program's own web views load any GET route as a top-level
// document with the header the program adds to their loads (own_web_view_load). A request with an
// Origin is the Origin guard's.
bool browser_may_reach(const net::Request& request, Reach reach);

// A top-level document load that carries the header the program's own web views add to their
// loads of our addresses (shell/view_load.h), once.
bool own_web_view_load(const net::Request& request);

// Route families with handlers of their own, the preflight, the catastrophic-route gate, the
// "/vd/" -> "/vb/" rewrite, the AI-threads intent, dispatch to `routes` and the `_safety` note.
boost::asio::awaitable<DispatchResult> handle_control_inner(net::Request request, SharedApp app,
                                                            RouteDispatcher routes = {});

// 204 with the CORS headers for the preflight (the server adds the allowed origin).
net::Response preflight_answer();

// The query has an "&"-separated piece exactly "confirm=1", "confirm=yes" or "confirm=true".
bool query_confirms(std::string_view query);

// The gate waives confirmation only for a request from one of our own pages (its Origin is a
// shell page origin); a Referer or another Origin proves nothing.
bool gate_refuses(const net::Request& request, const safety::Classification& classification);

// A JSON answer gets `_safety` when it is an object without one; JSON answers are written again
// in compact form; anything else is returned as the route built it.
net::Response splice_safety_hint(net::Response response, const safety::Classification& classification);

// The legacy route prefix: "/vd/..." is served as "/vb/...".
std::string rewrite_legacy_prefix(std::string_view path);

}  // namespace td::control
