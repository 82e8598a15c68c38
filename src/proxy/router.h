#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "net/fetch_turns.h"
#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"
#include "core/layout/state/event_stream.h"
#include "layout/layout.h"
#include "proxy/outward/cloud_forwarders.h"
#include "proxy/outward/upload_files.h"

// Which part of the proxy answers a request, in a fixed order of tests on the Host, the method
// and the path (the target without its query). The order is part of the behaviour: a web-view
// host or a port host is proxied whatever the method and path, so the servers behind them see
// their own preflights; everything the proxy does not recognise goes to the cloud-service proxy.

namespace td::proxy {

// The limits and places of the router's forwarders; the program's are the defaults. Shared, so
// that the blocking jobs of an upload still hold them once its request has gone.
struct RouterOptions {
  CloudForwarding cloud;
  std::shared_ptr<const UploadSettings> upload = std::make_shared<const UploadSettings>();
  // The layout API's event streams and its other waits.
  layout::EventStreamOptions layout_events;
  layout::ApiOptions layout_api;
  // The turns and limits of the web-view hosts' fetches. The program hands in the one the control
  // API's web-view routes fetch under too, so the limits hold for all of them together.
  std::shared_ptr<net::CallerFetches> caller_fetches = std::make_shared<net::CallerFetches>(base::system_clock());
  // What the router's waits and time reads go by: the program hands in its own.
  base::Clock* clock = &base::system_clock();
};

// Every request the proxy's guard let through. Never fails: every error is an answer.
boost::asio::awaitable<ProxyResponse> handle_request(net::Request& request, const RouterOptions& options);

// "/api/workspaces/editor/<owner>/<repo>/shared" and below (the owner may be empty).
bool is_shared_mirror_api(std::string_view path);
// "/api/workspaces/editor/<owner>/<repo>/current" and anything after it.
bool is_workspace_api(std::string_view path);
// "/api/panels/webview/..." and "/api/panels/sandbox/...".
bool is_panel_api(std::string_view path);

}  // namespace td::proxy
