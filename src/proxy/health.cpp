#include "proxy/health.h"

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "layout/layout.h"
#include "net/http_client.h"
#include "proxy/outward/cloud_forwarders.h"

namespace td::proxy {

boost::asio::awaitable<bool> cloud_service_reachable(std::string host, std::chrono::milliseconds limit) {
  net::HttpRequest probe;
  probe.url = "https://" + host + "/";
  probe.user_agent = "TessarenDesktop/0.1.0";
  probe.timeout = limit;
  probe.connect_timeout = limit;
  probe.follow_redirects = false;
  // Built before the co_await: g++ 12 mishandles a lambda made inside the awaited expression.
  auto work = [probe = std::move(probe)] { return net::fetch(probe); };
  auto answer = co_await base::post_blocking("cloud probe", std::move(work));
  co_return answer.has_value();
}

boost::asio::awaitable<ProxyResponse> health_answer() {
  const std::size_t clients = layout::event_clients();
  const bool reachable = co_await cloud_service_reachable(ferrin_host());
  co_return ok_json({{"browser_connected", clients != 0},
                     {"ferrin_reachable", reachable},
                     {"ok", true},
                     {"service", "td-proxy"},
                     {"sse_connections", clients},
                     {"window_mode", layout::get_window_mode()}});
}

}  // namespace td::proxy
