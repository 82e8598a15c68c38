#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "proxy/proxy_response.h"

// The two HTTPS services the proxy lets the application's pages reach with the desktop's cloud
// sign-in: the cloud workspace mirror (shared workspaces) and the cloud-service API (everything
// the router does not take itself).

namespace td::proxy {

// The cloud-service host name: TD_FERRIN_HOST when set (tests), else the product's own.
std::string ferrin_host();

boost::asio::awaitable<ProxyResponse> handle_tessaren_cloud_proxy(net::Request& request, const Cors& cors);
boost::asio::awaitable<ProxyResponse> handle_ferrin_proxy(net::Request& request, const Cors& cors);

}  // namespace td::proxy
