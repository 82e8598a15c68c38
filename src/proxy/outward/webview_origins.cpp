#include "proxy/outward/webview_origins.h"

namespace td::proxy {

boost::asio::awaitable<ProxyResponse> list_webview_origins(net::Request&, const Cors& cors) {
  co_return not_available(cors, "The web-view origins store");
}

boost::asio::awaitable<ProxyResponse> record_webview_origin(net::Request&, const Cors& cors) {
  co_return not_available(cors, "The web-view origins store");
}

}  // namespace td::proxy
