#include "net/request_guard.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/port_config.h"
#include "net/loopback_listen.h"
#include "net/origins.h"

namespace td::net {
namespace {

using NatHost = base::Guarded<std::optional<std::string>>;

NatHost& nat_host() {
  // The program has one workspace machine, so one NAT host that requests may come from.
  static NatHost value;
  return value;
}

}  // namespace

std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool host_is_local(std::string_view host) {
  std::size_t colon = host.rfind(':');
  std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  if (name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "[::1]") return true;
  NatHost& nat = nat_host();
  std::lock_guard lock(nat.mutex);
  return nat.value && !nat.value->empty() && name == *nat.value;
}

OwnPorts own_ports() {
  const base::PortConfig ports = base::get_runtime_ports();
  return OwnPorts{.code_server = ports.code_server,
                  .proxy = ports.proxy,
                  .control = ports.control,
                  .development_server = kDevelopmentBuild};
}

namespace {

// "http://<host>:<port>" read as its host and port (a port as a browser writes it); none for any
// other form.
std::optional<std::pair<std::string_view, std::uint16_t>> http_origin_parts(std::string_view origin) {
  constexpr std::string_view kHttp = "http://";
  if (!origin.starts_with(kHttp)) return std::nullopt;
  const std::string_view authority = origin.substr(kHttp.size());
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // port 80 is not one of ours
  const std::optional<std::uint16_t> port = decimal_port(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair(authority.substr(0, colon), *port);
}

}  // namespace

bool origin_is_ours(std::string_view origin, const OwnPorts& ports) {
  if (origin == kShellPageSchemeOrigin) return true;
  const auto parts = http_origin_parts(origin);
  if (!parts) return false;
  const auto [host, port] = *parts;
  // The reverse proxy's names serve what it relays (another server's pages under its port hosts,
  // its "/proxy/<port>/" paths, the cloud's answers), not pages of ours: no route of ours is
  // theirs to drive. The proxy itself lets a port host call the port hosts it would relay.
  if (host == "localhost" || host == "127.0.0.1") {
    return port == ports.code_server || port == ports.control ||
           (ports.development_server && port == kDevelopmentServerPort);
  }
  return false;
}

bool origin_is_ours(std::string_view origin) {
  if (!origin_is_ours(origin, own_ports())) return false;
  if (origin == kShellPageSchemeOrigin) return true;
  // A page of that origin is ours only while this process holds every address its name reaches
  // on that port: "localhost" reaches [::1] first, and whoever listens there (or on 127.0.0.1 while
  // we do not) serves the page that would carry this origin.
  const auto [host, port] = *http_origin_parts(origin);
  return own_loopback_name(host, port);
}

void set_nat_host(std::optional<std::string> address) {
  NatHost& nat = nat_host();
  std::lock_guard lock(nat.mutex);
  nat.value = std::move(address);
}

std::string workspace_host_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

Response forbidden_control(std::string_view reason) {
  nlohmann::json body = {
      {"_hint",
       "Tessaren's control API only answers Tessaren's own UI and local (no-Origin) callers. A "
       "cross-origin browser request was refused to protect your session."},
      {"error", reason},
      {"ok", false},
  };
  return Response::json_text(403, body.dump());
}

std::optional<Response> check_request_headers(const Request& request) {
  if (auto host = request.header("host")) {
    if (!is_visible_ascii(*host) || !host_is_local(*host)) return forbidden_control(kNonLocalHostRefusal);
  }
  if (auto origin = request.header("origin")) {
    if (!is_visible_ascii(*origin) || !origin_is_ours(*origin)) return forbidden_control(kCrossOriginRefusal);
  }
  return std::nullopt;
}

bool is_browser_request(const Request& request) {
  for (const Header& header : request.headers.fields()) {
    if (header.name.size() >= 10 && iequals(std::string_view(header.name).substr(0, 10), "sec-fetch-")) return true;
    if (iequals(header.name, "upgrade-insecure-requests")) return true;
  }
  return false;
}

RequestStarter request_starter(const Request& request) {
  if (!is_browser_request(request)) return RequestStarter::not_a_browser;
  const auto site = request.header("sec-fetch-site");
  if (!site || request.headers.count("sec-fetch-site") > 1) return RequestStarter::other_site;
  if (*site == "same-origin") return RequestStarter::own_origin;
  if (*site == "none") return RequestStarter::none;
  return RequestStarter::other_site;
}

bool is_top_level_document(const Request& request) {
  const auto once = [&request](std::string_view name, std::string_view value) {
    const auto got = request.header(name);
    return got && *got == value && request.headers.count(name) == 1;
  };
  return once("sec-fetch-mode", "navigate") && once("sec-fetch-dest", "document");
}

std::optional<std::string> request_origin(const Request& request) {
  auto origin = request.header("origin");
  if (!origin || !is_visible_ascii(*origin)) return std::nullopt;
  return std::string(*origin);
}

void apply_cors_origin(Response& response, const std::optional<std::string>& origin) {
  if (origin) {
    response.headers.set("access-control-allow-origin", *origin);
  } else {
    response.headers.remove("access-control-allow-origin");
  }
}

}  // namespace td::net
