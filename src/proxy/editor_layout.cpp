#include "proxy/editor_layout.h"

#include <nlohmann/json.hpp>

#include "layout/layout.h"
#include "core/layout/shared_ws/catalog.h"

namespace td::proxy {
namespace {

ProxyResponse response_of(layout::ApiAnswer answer) {
  switch (answer.kind) {
    case layout::ApiAnswer::Kind::bad_request:
      return bad_request(answer.body.value("error", ""));
    case layout::ApiAnswer::Kind::without_cors:
      return json_without_cors(answer.status, answer.body);
    case layout::ApiAnswer::Kind::event_stream:
    case layout::ApiAnswer::Kind::json:
      break;
  }
  return json_response(answer.status, answer.body);
}

}  // namespace

boost::asio::awaitable<ProxyResponse> handle_workspace_api(net::Request& request, std::string_view path,
                                                           layout::EventStreamOptions events,
                                                           layout::ApiOptions api, base::Clock& clock) {
  layout::ApiAnswer answer = co_await layout::handle_workspace_api(request, path, api);
  if (answer.kind == layout::ApiAnswer::Kind::event_stream) {
    // The stream's head, after its content type and cache rule.
    net::Headers headers{{"connection", "keep-alive"}};
    // The server names the allowed origin only on answers it writes itself, and a taken-over
    // connection writes its own head: the request's Origin, which the proxy's guard accepted.
    if (const auto origin = request.headers.get("origin")) {
      headers.add("access-control-allow-origin", std::string(*origin));
    }
    with_cors(headers);
    co_return ProxyResponse::upgrade([headers, events, &clock](net::Upgraded connection) {
      return layout::serve_event_stream(std::move(connection), headers, clock, events);
    });
  }
  co_return response_of(std::move(answer));
}

boost::asio::awaitable<ProxyResponse> handle_panel_api(net::Request& request, std::string_view path,
                                                       layout::BridgeTiming bridge) {
  co_return response_of(co_await layout::handle_panel_api(request, path, bridge));
}

ProxyResponse panel_catalog_answer() { return ok_json(layout::shared_ws::catalog()); }

}  // namespace td::proxy
