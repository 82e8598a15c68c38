#include "proxy/editor_layout.h"

#include <nlohmann/json.hpp>

#include "layout/layout.h"

namespace td::proxy {

boost::asio::awaitable<ProxyResponse> handle_workspace_api(net::Request& request, std::string_view path,
                                                           const Cors& cors) {
  layout::ApiAnswer answer = co_await layout::handle_workspace_api(request, path);
  switch (answer.kind) {
    case layout::ApiAnswer::Kind::event_stream: {
      // The stream's head, after its content type and cache rule.
      net::Headers headers{{"connection", "keep-alive"}};
      with_cors(headers, cors);
      co_return ProxyResponse::upgrade([headers](net::Upgraded connection) {
        return layout::serve_event_stream(std::move(connection), headers);
      });
    }
    case layout::ApiAnswer::Kind::bad_request:
      co_return bad_request(answer.body.value("error", ""));
    case layout::ApiAnswer::Kind::json:
      break;
  }
  co_return json_response(cors, answer.status, answer.body);
}

boost::asio::awaitable<ProxyResponse> handle_panel_api(net::Request&, std::string_view, const Cors& cors) {
  co_return not_available(cors, "The panel web-view bridge");
}

ProxyResponse panel_catalog_answer(const Cors& cors) { return not_available(cors, "The panel catalogue"); }

}  // namespace td::proxy
