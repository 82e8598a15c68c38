#include "proxy/outward/cloud_forwarders.h"

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/session_files.h"
#include "net/http_client.h"

namespace td::proxy {
namespace {

// Every byte visible ASCII, a space or a tab.
bool is_text(std::string_view value) { return net::is_visible_ascii(value); }

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view one : names) {
    if (base::iequals(name, one)) return true;
  }
  return false;
}

std::string method_for(std::string_view method, bool keep_head) {
  for (std::string_view kept : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    if (method == kept) return std::string(method);
  }
  if (keep_head && method == "HEAD") return "HEAD";
  return "GET";
}

std::string target_of(const net::Request& request) { return request.target.empty() ? "/" : request.target; }

// A CA bundle for tests' own authorities; peers are verified either way.
std::string test_ca_bundle() {
  return base::test_switch_or_empty(base::TestSwitch::ca_bundle);
}

struct Exchanged {
  std::expected<net::HttpResponse, net::HttpFailure> answer;
  bool too_big = false;
};

boost::asio::awaitable<Exchanged> send(net::HttpRequest upstream, std::uint64_t limit) {
  auto collected = std::make_shared<std::string>();
  auto too_big = std::make_shared<bool>(false);
  upstream.on_body = [collected, too_big, limit](std::string_view chunk) {
    if (collected->size() + chunk.size() > limit) {
      *too_big = true;
      return false;
    }
    collected->append(chunk);
    return true;
  };
  upstream.follow_redirects = false;
  upstream.ca_file = test_ca_bundle();
  auto work = [upstream = std::move(upstream)] { return net::exchange(upstream); };
  auto answer = co_await base::post_blocking("cloud forward", std::move(work));
  if (answer) answer->body = std::move(*collected);
  co_return Exchanged{std::move(answer), *too_big};
}

std::string failure_text(const Exchanged& sent, std::uint64_t limit) {
  if (sent.too_big) return "the answer is larger than " + std::to_string(limit) + " bytes";
  return sent.answer.error().text();
}

// The cloud's bytes answer on the proxy's own origin, beside the proxy's routes and the session's
// forwarders. Our pages read them with fetch, where a policy of the answer does nothing; a document
// made of them (a repository's file opened from its README, an address opened by hand) runs no
// script and is an origin of its own, and the browser reads them as no other type than the one named.
ProxyResponse relay(const net::HttpResponse& answer, std::initializer_list<std::string_view> dropped) {
  ProxyResponse response;
  response.status = answer.status >= 100 && answer.status <= 999 ? static_cast<unsigned>(answer.status) : 502;
  for (const auto& field : answer.headers) {
    if (named(field.name, dropped) || !is_text(field.value)) continue;
    response.headers.add(base::to_lower(field.name), field.value);
  }
  with_cors(response.headers);
  response.headers.set("content-security-policy", "sandbox");
  response.headers.set("x-content-type-options", "nosniff");
  response.body = answer.body;
  return response;
}

}  // namespace

std::string ferrin_host() {
  const char* host = std::getenv("TD_FERRIN_HOST");
  return host && *host ? host : "api.ferrin.velk.dev";
}

std::string cloud_mirror_host() {
  const char* host = std::getenv("TD_CLOUD_MIRROR_HOST");
  return host && *host ? host : "cloud.tessaren.dev";
}

boost::asio::awaitable<ProxyResponse> handle_tessaren_cloud_proxy(net::Request& request,
                                                                  const CloudForwarding& settings) {
  const std::string target = target_of(request);
  net::HttpRequest upstream;
  upstream.method = method_for(request.method, /*keep_head=*/false);
  upstream.url = "https://" + cloud_mirror_host() + target;
  upstream.protocols = "https";
  upstream.user_agent = "TessarenDesktop/1.0";
  upstream.timeout = settings.mirror_limit;
  upstream.connect_timeout = settings.mirror_limit;
  auto body = co_await request.read_body();
  const auto token = cloud::read_session_token();
  if (!token) {
    co_return json_response(
        401, {{"error", "No Tessaren session on this desktop; sign in to reach the cloud workspace mirror"}});
  }
  upstream.headers.add("x-api-key", *token);
  for (const auto& field : request.headers) {
    if (named(field.name, {"host", "referer", "authorization", "cookie", "origin", "content-length", "accept-encoding",
                           "x-api-key", "connection", "transfer-encoding"}) ||
        !is_text(field.value)) {
      continue;
    }
    upstream.headers.add(base::to_lower(field.name), field.value);
  }
  upstream.headers.add("accept-encoding", "identity");
  if (body) upstream.body = std::move(*body);

  const Exchanged sent = co_await send(std::move(upstream), settings.body_limit);
  if (!sent.answer || sent.too_big) {
    const std::string error = failure_text(sent, settings.body_limit);
    base::log("[proxy] cloud mirror error: {}", error);
    co_return json_response(502, {{"error", "Tessaren Cloud unreachable: " + error}});
  }
  base::log("[proxy] cloud mirror {} {} -> {}", request.method, base::utf8_prefix(target, 120), sent.answer->status);
  co_return relay(*sent.answer,
                  {"x-frame-options", "content-security-policy", "transfer-encoding", "content-encoding",
                   "content-length", "set-cookie", "access-control-allow-origin", "access-control-allow-credentials"});
}

boost::asio::awaitable<ProxyResponse> handle_ferrin_proxy(net::Request& request, const CloudForwarding& settings) {
  net::HttpRequest upstream;
  upstream.method = method_for(request.method, /*keep_head=*/true);
  upstream.url = "https://" + ferrin_host() + target_of(request);
  upstream.protocols = "https";
  upstream.user_agent = "TessarenDesktop/0.1.0";
  upstream.timeout = std::chrono::milliseconds(0);
  auto body = co_await request.read_body();
  bool own_authorization = false;
  net::Headers kept;
  for (const auto& field : request.headers) {
    if (named(field.name, {"host", "connection", "transfer-encoding"}) || !is_text(field.value)) continue;
    if (base::iequals(field.name, "authorization")) own_authorization = true;
    kept.add(base::to_lower(field.name), field.value);
  }
  if (const auto token = cloud::read_session_token()) {
    upstream.headers.add("cookie", "tessaren_session=" + *token);
    if (!own_authorization) upstream.headers.add("authorization", "Bearer " + *token);
  }
  for (const auto& field : kept) {
    // The page's own cookies are never sent on: only the session's.
    if (field.name != "cookie") upstream.headers.add(field.name, field.value);
  }
  if (body) upstream.body = std::move(*body);

  const Exchanged sent = co_await send(std::move(upstream), settings.body_limit);
  if (!sent.answer || sent.too_big) {
    const std::string error = failure_text(sent, settings.body_limit);
    base::log("[proxy] Ferrin proxy error: {}", error);
    co_return json_response(502, {{"error", "Ferrin proxy error: " + error}});
  }
  co_return relay(*sent.answer,
                  {"x-frame-options", "content-security-policy", "transfer-encoding", "content-encoding"});
}

}  // namespace td::proxy
