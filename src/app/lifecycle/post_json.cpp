#include "app/lifecycle/post_json.h"

#include "net/http_client.h"

namespace td::app {

std::expected<std::string, std::string> post_json_blocking(std::string_view url, std::string_view body,
                                                           std::chrono::milliseconds time_limit) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.set("Content-Type", "application/json");
  request.body = std::string(body);
  request.timeout = time_limit;
  request.connect_timeout = std::chrono::milliseconds(0);
  request.follow_redirects = false;
  request.no_proxy.reset();
  auto answer = net::exchange(request);
  if (!answer) {
    const net::HttpFailure& failure = answer.error();
    return std::unexpected(failure.detail.empty() ? failure.message : failure.detail);
  }
  return std::move(answer->body);
}

}  // namespace td::app
