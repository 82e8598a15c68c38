#pragma once

// What the reverse proxy calls of the editor layout API: the handler of every request under
// "/api/workspaces/editor/<owner>/<repo>/current" and of the panel API, the event stream it hands
// connections to, the restore of the saved layout when the proxy starts, and the state its health
// answer and container discovery report. The proxy turns an answer into its HTTP response (its CORS headers).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/layout_files.h"
#include "core/layout/state/live_state.h"
#include "net/http_message.h"

namespace td::layout {

struct ApiAnswer {
  enum class Kind {
    json,          // `status` with `body`, and the cross-origin headers
    bad_request,   // 400 {"error": ...} with content-type alone
    without_cors,  // `status` with `body` and content-type alone: no other origin may read it
    event_stream   // the connection goes to serve_event_stream
  };
  Kind kind = Kind::json;
  unsigned status = 200;
  nlohmann::json body;
};

// How long one second of a wait for the page's answer lasts: the waits are given in whole seconds.
struct BridgeTiming {
  std::chrono::milliseconds second{1000};
};

// The layout API's waits: for the page's answers, and before a changed layout is saved.
struct ApiOptions {
  BridgeTiming bridge;
  std::chrono::milliseconds save_delay = kLayoutSaveDelay;
  // The wall clock of the times the routes write into the layout (a tab's "openedAt").
  const base::Clock* clock = &base::system_clock();
};

// One request of the layout API; `path` is the request's path without its query. Every request
// gets exactly one answer.
boost::asio::awaitable<ApiAnswer> handle_workspace_api(net::Request& request, std::string_view path,
                                                       ApiOptions options = {});

// One request under "/api/panels/webview/" or "/api/panels/sandbox/".
boost::asio::awaitable<ApiAnswer> handle_panel_api(net::Request& request, std::string_view path,
                                                   BridgeTiming bridge = {});
// PATCH of a web-view panel with "action": "postMessage": the message, posted by the editor page
// into the panel's page, and the page's report with the status that goes with it.
boost::asio::awaitable<ApiAnswer> webview_post_message(const nlohmann::json& body, BridgeTiming bridge = {});

}  // namespace td::layout
