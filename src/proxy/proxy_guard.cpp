#include "proxy/proxy_guard.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"
#include "base/text.h"
#include "net/request_guard.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/ports/port_forms.h"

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
      return refused(ProxyRefusalCode::non_local_host);
    }
  }
  const auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  if (request.headers.count("origin") > 1 || !net::is_visible_ascii(*origin)) return refused(ProxyRefusalCode::cross_origin);
  const bool own_host = host && origin->starts_with("http://") && origin->substr(7) == *host;
  if (own_host || net::origin_is_ours(*origin)) return std::nullopt;
  if (port_host_origin(*origin, net::own_ports().proxy) && parse_proxy_host(host)) return std::nullopt;
  return refused(ProxyRefusalCode::cross_origin);
}

std::optional<ProxyResponse> check_fetch_metadata(const net::Request& request) {
  if (request.headers.contains("origin")) return std::nullopt;
  const net::RequestStarter starter = net::request_starter(request);
  if (starter == net::RequestStarter::not_a_browser || starter == net::RequestStarter::own_origin) return std::nullopt;
  if (starter == net::RequestStarter::none && net::is_top_level_document(request)) return std::nullopt;
  const auto host = request.header("host");
  const bool relay_host = parse_proxy_host(host).has_value() || parse_wvp_host(host).has_value();
  const bool read = request.method == "GET" || request.method == "HEAD";
  if (relay_host && read) {
    const auto site = request.header("sec-fetch-site");
    const auto mode = request.header("sec-fetch-mode");
    if (site == "same-site" && request.headers.count("sec-fetch-site") == 1) return std::nullopt;
    if (starter == net::RequestStarter::other_site && mode == "navigate" && request.headers.count("sec-fetch-mode") == 1) {
      return std::nullopt;
    }
  }
  ProxyResponse answer = refused(ProxyRefusalCode::foreign_page);
  answer.headers.add("content-security-policy", "sandbox; frame-ancestors 'none'");
  answer.headers.add("x-content-type-options", "nosniff");
  return answer;
}

}  // namespace td::proxy
