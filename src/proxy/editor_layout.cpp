#include "proxy/editor_layout.h"

#include <nlohmann/json.hpp>

#include "layout/layout.h"

namespace td::proxy {

boost::asio::awaitable<ProxyResponse> handle_workspace_api(net::Request& request, std::string_view path) {
  layout::ApiAnswer answer = co_await layout::handle_workspace_api(request, path);
  switch (answer.kind) {
    case layout::ApiAnswer::Kind::event_stream: {
      // The stream's head, after its content type and cache rule.
      net::Headers headers{{"connection", "keep-alive"}};
      // The server names the allowed origin only on answers it writes itself, and a taken-over
      // connection writes its own head: the request's Origin, which the proxy's guard accepted.
      if (const auto origin = request.headers.get("origin")) {
        headers.add("access-control-allow-origin", std::string(*origin));
      }
      with_cors(headers);
      co_return ProxyResponse::upgrade([headers](net::Upgraded connection) {
        return layout::serve_event_stream(std::move(connection), headers);
      });
    }
    case layout::ApiAnswer::Kind::bad_request:
      co_return bad_request(answer.body.value("error", ""));
    case layout::ApiAnswer::Kind::json:
      break;
  }
  co_return json_response(answer.status, answer.body);
}

boost::asio::awaitable<ProxyResponse> handle_panel_api(net::Request&, std::string_view) {
  co_return not_available("The panel web-view bridge");
}

ProxyResponse panel_catalog_answer() { return not_available("The panel catalogue"); }

}  // namespace td::proxy
