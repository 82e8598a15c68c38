#include "proxy/outward/cloud_forwarders.h"

#include <cstdlib>

namespace td::proxy {

std::string ferrin_host() {
  const char* host = std::getenv("TD_FERRIN_HOST");
  return host && *host ? host : "api.ferrin.velk.dev";
}

boost::asio::awaitable<ProxyResponse> handle_tessaren_cloud_proxy(net::Request&, const Cors& cors) {
  co_return not_available(cors, "The cloud workspace mirror");
}

boost::asio::awaitable<ProxyResponse> handle_ferrin_proxy(net::Request&, const Cors& cors) {
  co_return not_available(cors, "The cloud-service proxy");
}

}  // namespace td::proxy
