#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/http_message.h"

// The answers of the local reverse proxy. One response type serves every handler: status,
// ordered headers (a name may repeat) and a body that is either complete or streamed
// (net::BodyStream), or a connection taken over after a 101.
//
// Cross-origin headers come in fixed sets and order. The allowed origin is not among them: the
// proxy's servers write it, as all our servers do (net/http_server.h): the request's own Origin,
// which the proxy's guard has already accepted, and none for a request without one. So a page on
// any other origin can read nothing the proxy answers.

namespace td::proxy {

using ProxyResponse = net::Response;

inline constexpr std::string_view kAllowMethods = "GET, POST, PUT, DELETE, PATCH, OPTIONS";
inline constexpr std::string_view kAllowHeaders = "content-type, authorization, x-api-key";
inline constexpr std::string_view kPreflightAllowHeaders =
    "content-type, authorization, x-api-key, sec-websocket-key, sec-websocket-version, sec-websocket-extensions, "
    "sec-websocket-protocol, upgrade, connection";

// Appends access-control-allow-methods and -allow-headers after the headers already there; an
// earlier value of the same name stays.
void with_cors(net::Headers& headers);

// The value as compact JSON (invalid UTF-8 replaced) with the CORS headers, then content-type
// application/json.
ProxyResponse json_response(unsigned status, const nlohmann::json& value);
ProxyResponse ok_json(const nlohmann::json& value);
// 404 {"error": message} as json_response.
ProxyResponse not_found(std::string_view message);
// 400 and 504 {"error": message} with content-type application/json as their only header (the
// server adds no allowed origin to them either).
ProxyResponse bad_request(std::string_view message);
ProxyResponse gateway_timeout(std::string_view message);
// Any status and JSON value in the same form: content-type alone, no allowed origin.
ProxyResponse json_without_cors(unsigned status, const nlohmann::json& value);
// 204 with the preflight header set, access-control-max-age last.
ProxyResponse cors_preflight();
// The given status with content-type text/plain as the only header.
ProxyResponse plain_text(unsigned status, std::string body);

// Why the proxy refused a request at its door, as a code; the answer's text follows from it.
enum class ProxyRefusalCode {
  non_local_host,  // the Host is not one of the proxy's local names (net::kNonLocalHostRefusal)
  cross_origin,    // the Origin is not one the proxy answers (net::kCrossOriginRefusal)
  foreign_page,    // a page of another site started the request (net::kForeignPageRefusal)
};
// The 403 answer of the refusal: {"error": its text, "ok": false}.
ProxyResponse refused(ProxyRefusalCode code);

// A handler of a part of the proxy this build does not contain: 501 {"error": "<what> is not
// available in this build"} as json_response.
ProxyResponse not_available(std::string_view what);

}  // namespace td::proxy
