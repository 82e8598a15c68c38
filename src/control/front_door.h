#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/dispatch.h"
#include "control/safety.h"
#include "net/http_message.h"

// The first code that sees a control API request. Web pages in any browser on this computer can
// reach the loopback port, so the door refuses foreign Hosts and Origins, answers preflights,
// holds back blind catastrophic calls, and lets only our own pages read the answers.

namespace td::control {

// Host and Origin guards, the refusal of browser requests that no page of ours made (unless
// open_to_other_sites), then the inner door. The server applies the CORS origin rule to what
// comes back (with an Origin the answer's access-control-allow-origin is exactly that Origin,
// without one it has none); the 403 refusals go out as built.
boost::asio::awaitable<DispatchResult> handle_control(net::Request request, SharedApp app);

// What a browser request that a page of another site may have started can still reach (with
// GET only): the sign-in provider's return to GET /oauth/callback, a top-level navigation that
// checks its own state, and the pages that the program's own pages show in frames (a frame's
// request carries no Origin; the pages' framing policy keeps other sites from framing them). None
// of them acts or reveals anything.
bool open_to_other_sites(std::string_view method, std::string_view path);

// Route families with handlers of their own, the preflight, the catastrophic-route gate, the
// "/vd/" -> "/vb/" rewrite, the AI-threads intent, dispatch and the `_safety` note.
boost::asio::awaitable<DispatchResult> handle_control_inner(net::Request request, SharedApp app);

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
