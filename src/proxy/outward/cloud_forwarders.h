#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"

// The two HTTPS services the proxy lets the application's pages reach with the desktop's cloud
// sign-in: the cloud workspace mirror (shared workspaces) and the cloud-service API (everything
// the router does not take itself). The session token never appears in a log line, a URL or an
// error text, and TLS peers are always verified.

namespace td::proxy {

// The cloud-service host name: TD_FERRIN_HOST when set (tests), else the product's own.
std::string ferrin_host();
// The cloud workspace mirror's host name: TD_CLOUD_MIRROR_HOST when set (tests), else ours.
std::string cloud_mirror_host();

// The session token is the cloud sign-in's, read afresh for every request so that a sign-in or
// sign-out takes effect at once.
struct CloudForwarding {
  std::chrono::milliseconds mirror_limit{20'000};
  // Answers are held whole; the proxy server's request limit bounds them too.
  std::uint64_t body_limit = 256ull * 1024 * 1024;
};

boost::asio::awaitable<ProxyResponse> handle_tessaren_cloud_proxy(net::Request& request,
                                                                  const CloudForwarding& settings);
boost::asio::awaitable<ProxyResponse> handle_ferrin_proxy(net::Request& request, const CloudForwarding& settings);

}  // namespace td::proxy
