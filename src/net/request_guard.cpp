#include "net/request_guard.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/origins.h"

namespace td::net {
namespace {

struct NatHost {
  std::mutex mutex;
  std::optional<std::string> address;
};

NatHost& nat_host() {
  static NatHost value;
  return value;
}

}  // namespace

bool host_is_local(std::string_view host) {
  std::size_t colon = host.rfind(':');
  std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  if (name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "[::1]") return true;
  NatHost& nat = nat_host();
  std::lock_guard lock(nat.mutex);
  return nat.address && !nat.address->empty() && name == *nat.address;
}

bool origin_is_ours(std::string_view origin) {
  if (is_shell_page_origin(origin)) return true;
  constexpr std::string_view kHttp = "http://";
  if (!origin.starts_with(kHttp)) return false;
  std::string_view rest = origin.substr(kHttp.size());
  std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  if (host == "localhost" || host == "127.0.0.1") return true;
  if (host.ends_with(".wvp.localhost")) return false;
  return host.ends_with(".localhost");
}

void set_nat_host(std::optional<std::string> address) {
  NatHost& nat = nat_host();
  std::lock_guard lock(nat.mutex);
  nat.address = std::move(address);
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
