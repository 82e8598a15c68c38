#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/http_message.h"
#include "proxy/proxy_response.h"

// The editor layout API as the proxy reaches it: it is served on the proxy's port, and the
// proxy's health answer and container discovery read a little of its state. Until the layout
// API is part of the build its routes answer that it is not available, and its state is that
// of a layout no editor page listens to.

namespace td::proxy {

// Makes the saved layout live when the live one is empty (owner and repository may be empty).
void restore_layout_if_empty(std::string_view owner, std::string_view repo);

// "/api/workspaces/editor/<owner>/<repo>/current..." and "/api/panels/webview|sandbox/...".
boost::asio::awaitable<ProxyResponse> handle_workspace_api(net::Request& request, std::string_view path);
boost::asio::awaitable<ProxyResponse> handle_panel_api(net::Request& request, std::string_view path);
// GET /api/panels/catalog.
ProxyResponse panel_catalog_answer();

// The editor page's window mode ("webview" until the page says otherwise).
std::string window_mode();
// Editor pages connected to the layout's event stream.
std::size_t layout_event_clients();

// The owner and repository the layout API last took from a request path (empty: none yet).
struct LayoutOwner {
  std::string owner;
  std::string repo;
};
LayoutOwner last_layout_owner();

}  // namespace td::proxy
