#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/layout/state/event_stream.h"
#include "layout/layout.h"
#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"

// The editor layout API and the panel APIs as the proxy serves them on its port. The layout API
// itself is the layout module's (layout/layout.h): here its answers become the proxy's responses,
// with the proxy's cross-origin headers (none on the refusals that carry content-type alone).

namespace td::proxy {

// "/api/workspaces/editor/<owner>/<repo>/current..." and "/api/panels/webview|sandbox/...". The
// event stream it hands a connection to keeps to `events`, its heartbeats timed on `clock`.
boost::asio::awaitable<ProxyResponse> handle_workspace_api(net::Request& request, std::string_view path,
                                                           layout::EventStreamOptions events,
                                                           layout::ApiOptions api, base::Clock& clock);
boost::asio::awaitable<ProxyResponse> handle_panel_api(net::Request& request, std::string_view path,
                                                       layout::BridgeTiming bridge);
// GET /api/panels/catalog.
ProxyResponse panel_catalog_answer();

}  // namespace td::proxy
