#include "core/proxy/response/proxy_response.h"

#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"
#include "net/request_guard.h"

namespace td::proxy {
namespace {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ProxyResponse error_without_cors(unsigned status, std::string_view message) {
  return json_without_cors(status, {{"error", message}});
}

std::string_view refusal_text(ProxyRefusalCode code) {
  switch (code) {
    case ProxyRefusalCode::non_local_host: return net::kNonLocalHostRefusal;
    case ProxyRefusalCode::cross_origin: return net::kCrossOriginRefusal;
    case ProxyRefusalCode::foreign_page: return net::kForeignPageRefusal;
  }
  return net::kCrossOriginRefusal;
}

}  // namespace

ProxyResponse refused(ProxyRefusalCode code) {
  const base::CodedRefusal<ProxyRefusalCode> refusal{code, std::string(refusal_text(code))};
  return net::Response::json_text(403, refusal.answer().dump());
}

ProxyResponse json_without_cors(unsigned status, const nlohmann::json& value) {
  ProxyResponse response = net::Response::json_text(status, compact(value));
  response.same_origin_only = true;
  return response;
}

void with_cors(net::Headers& headers) {
  headers.add("access-control-allow-methods", std::string(kAllowMethods));
  headers.add("access-control-allow-headers", std::string(kAllowHeaders));
}

ProxyResponse json_response(unsigned status, const nlohmann::json& value) {
  ProxyResponse response;
  response.status = status;
  with_cors(response.headers);
  response.headers.add("content-type", "application/json");
  response.body = compact(value);
  return response;
}

ProxyResponse ok_json(const nlohmann::json& value) { return json_response(200, value); }

ProxyResponse not_found(std::string_view message) { return json_response(404, {{"error", message}}); }

ProxyResponse bad_request(std::string_view message) { return error_without_cors(400, message); }

ProxyResponse gateway_timeout(std::string_view message) { return error_without_cors(504, message); }

ProxyResponse cors_preflight() {
  ProxyResponse response;
  response.status = 204;
  response.headers.add("access-control-allow-methods", std::string(kAllowMethods));
  response.headers.add("access-control-allow-headers", std::string(kPreflightAllowHeaders));
  response.headers.add("access-control-max-age", "86400");
  return response;
}

ProxyResponse plain_text(unsigned status, std::string body) {
  return net::Response::text(status, std::move(body), "text/plain");
}

ProxyResponse not_available(std::string_view what) {
  return json_response(501, {{"error", std::string(what) + " is not available in this build"}});
}

}  // namespace td::proxy
