#include "proxy/proxy_guard.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/request_guard.h"

namespace td::proxy {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_label(std::string_view text) {
  return !text.empty() && text.front() != '.' && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
  });
}

ProxyResponse refusal(std::string_view reason) {
  return net::Response::json_text(403, nlohmann::json{{"error", reason}, {"ok", false}}.dump());
}

}  // namespace

bool proxy_host_is_local(std::string_view host) {
  std::string name = base::to_lower(host);
  if (std::size_t colon = name.rfind(':'); colon != std::string::npos && all_digits(name.substr(colon + 1))) {
    if (name.size() - colon - 1 > 5 || std::stoul(name.substr(colon + 1)) > 65535) return false;
    name.resize(colon);
  }
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  constexpr std::string_view kWebViewHost = ".wvp.localhost";
  if (name.ends_with(kWebViewHost)) return is_label(std::string_view(name).substr(0, name.size() - kWebViewHost.size()));
  constexpr std::string_view kPortHost = ".localhost";
  return name.ends_with(kPortHost) && all_digits(std::string_view(name).substr(0, name.size() - kPortHost.size()));
}

std::optional<ProxyResponse> check_proxy_request(const net::Request& request) {
  const auto host = request.header("host");
  if (host) {
    if (request.headers.count("host") > 1 || !net::is_visible_ascii(*host) || !proxy_host_is_local(*host)) {
      return refusal(net::kNonLocalHostRefusal);
    }
  }
  const auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  if (request.headers.count("origin") > 1 || !net::is_visible_ascii(*origin)) return refusal(net::kCrossOriginRefusal);
  const bool own_host = host && origin->starts_with("http://") && origin->substr(7) == *host;
  if (!own_host && !net::origin_is_ours(*origin)) return refusal(net::kCrossOriginRefusal);
  return std::nullopt;
}

}  // namespace td::proxy
