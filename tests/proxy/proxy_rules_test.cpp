// The proxy's pure rules: address forms, the guard, the route predicates, the answer builders,
// the WebSocket handshake texts and the supervisor's threshold.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/request_guard.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/ports/http_forwarder.h"
#include "proxy/ports/port_forms.h"
#include "proxy/ports/websocket_relay.h"
#include "proxy/proxy_guard.h"
#include "proxy/response/proxy_response.h"
#include "proxy/router.h"
#include "proxy/server/watchdogs.h"

namespace td::proxy {
namespace {

using Port = std::optional<std::uint16_t>;

TEST(ProxyAddressForms, HostFormPathFormAndLocalUrls) {
  struct HostCase {
    std::optional<std::string_view> host;
    Port port;
  };
  for (const HostCase& c : std::vector<HostCase>{
           {"8080.localhost:47083", 8080},
           {"8080.localhost", 8080},
           {"08080.localhost", 8080},
           {"65535.localhost", 65535},
           {"8080.LOCALHOST", std::nullopt},
           {"x8080.localhost", std::nullopt},
           {"0.localhost", std::nullopt},
           {"70000.localhost", std::nullopt},
           {"8080.localhost:", std::nullopt},
           {"8080.localhost:x", std::nullopt},
           {".localhost", std::nullopt},
           {"localhost:8080", std::nullopt},
           {"8080.localhost\x01", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(parse_proxy_host(c.host), c.port) << c.host.value_or("(none)");
  }

  struct PathCase {
    std::string_view path;
    std::optional<std::pair<std::uint16_t, std::string>> target;
  };
  for (const PathCase& c : std::vector<PathCase>{
           {"/proxy/8080", std::pair<std::uint16_t, std::string>{8080, "/"}},
           {"/proxy/8080/", std::pair<std::uint16_t, std::string>{8080, "/"}},
           {"/proxy/8080/a/b", std::pair<std::uint16_t, std::string>{8080, "/a/b"}},
           {"/proxy/8080/a//b/", std::pair<std::uint16_t, std::string>{8080, "/a//b/"}},
           {"/proxy/+80/x", std::pair<std::uint16_t, std::string>{80, "/x"}},
           {"/proxy/0/", std::pair<std::uint16_t, std::string>{0, "/"}},
           {"/proxy/", std::nullopt},
           {"/proxy", std::nullopt},
           {"/proxy/x/", std::nullopt},
           {"/proxy/+/", std::nullopt},
           {"/proxy/-1/", std::nullopt},
           {"/proxy/65536/", std::nullopt},
           {"/proxies/80/", std::nullopt},
       }) {
    EXPECT_EQ(parse_proxy_path(c.path), c.target) << c.path;
  }

  struct UrlCase {
    std::string_view url;
    Port port;
  };
  for (const UrlCase& c : std::vector<UrlCase>{
           {"http://localhost:5173/app", 5173},
           {"localhost:3000", 3000},
           {"127.0.0.1:8080", 8080},
           {"http://3000.localhost:47083/x", 3000},
           {"https://localhost:+8000?q", 8000},
           {"http://localhost/app", std::nullopt},
           {"http://127.0.0.1:99999/", std::nullopt},
           {"http://[::1]:3000/", std::nullopt},
           {"http://example.localhost/", std::nullopt},
           {"http://example.com:3000/", std::nullopt},
       }) {
    EXPECT_EQ(local_port_of(c.url), c.port) << c.url;
  }
}

TEST(ProxyAddressForms, WebViewHostsDecodeToAnOrigin) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string> origin;
  };
  for (const Case& c : std::vector<Case>{
           {"nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:47083", "http://localhost:3000"},
           {"NB2HI4B2F4XWY33DMFWGQ33TOQ5DGMBQGA.wvp.localhost", "http://localhost:3000"},
           {"nb2hi4b2f4xwy.33dmfwgq33toq5dgmbqga.wvp.localhost", "http://localhost:3000"},
           {"nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:", std::nullopt},
           {"nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga1.wvp.localhost", std::nullopt},  // '1' is no base32 digit
           {"mfrgg.wvp.localhost", std::nullopt},                                 // "abc": no scheme
           {".wvp.localhost", std::nullopt},
           {"localhost:47083", std::nullopt},
       }) {
    EXPECT_EQ(parse_wvp_host(c.host), c.origin) << c.host.value_or("(none)");
  }
}

net::Request request_with(std::vector<net::Header> headers) {
  net::Request request;
  request.method = "GET";
  request.target = "/";
  for (auto& h : headers) request.headers.add(h.name, h.value);
  return request;
}

TEST(ProxyGuard, HostAndOriginRules) {
  struct Case {
    std::vector<net::Header> headers;
    std::optional<std::string> allowed_origin;  // when accepted: what the server names back
    std::string refusal;                         // else the refusal's error text
  };
  const std::string host_refusal = "request refused: non-local Host header (DNS-rebinding guard)";
  const std::string origin_refusal = "request refused: cross-origin browser requests are not allowed";
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt, ""},
           {{{"Host", "localhost:47083"}}, std::nullopt, ""},
           {{{"Host", "127.0.0.1"}}, std::nullopt, ""},
           {{{"Host", "[::1]:47083"}}, std::nullopt, ""},
           {{{"Host", "LocalHost:47083"}}, std::nullopt, ""},
           {{{"Host", "3000.localhost:47083"}}, std::nullopt, ""},
           {{{"Host", "nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:47083"}}, std::nullopt, ""},
           {{{"Host", "evil.example"}}, std::nullopt, host_refusal},
           {{{"Host", "localhost.evil.example"}}, std::nullopt, host_refusal},
           {{{"Host", "evil.localhost"}}, std::nullopt, host_refusal},
           {{{"Host", "localhost:99999"}}, std::nullopt, host_refusal},
           {{{"Host", "localhost:"}}, std::nullopt, host_refusal},
           {{{"Host", "::1"}}, std::nullopt, host_refusal},
           {{{"Host", "l\xc3\xb6" "calhost"}}, std::nullopt, host_refusal},
           {{{"Host", "localhost"}, {"Host", "evil.example"}}, std::nullopt, host_refusal},
           {{{"Host", "localhost:47083"}, {"Origin", "http://localhost:47083"}}, "http://localhost:47083", ""},
           {{{"Host", "localhost:47083"}, {"Origin", "tessaren-app://localhost"}}, "tessaren-app://localhost", ""},
           {{{"Host", "3000.localhost:47083"}, {"Origin", "http://3000.localhost:47083"}},
            "http://3000.localhost:47083", ""},
           {{{"Host", "abc.wvp.localhost:47083"}, {"Origin", "http://abc.wvp.localhost:47083"}},
            "http://abc.wvp.localhost:47083", ""},
           {{{"Host", "localhost:47083"}, {"Origin", "http://abc.wvp.localhost:47083"}}, std::nullopt, origin_refusal},
           {{{"Host", "localhost:47083"}, {"Origin", "https://evil.example"}}, std::nullopt, origin_refusal},
           {{{"Host", "localhost:47083"}, {"Origin", "null"}}, std::nullopt, origin_refusal},
           {{{"Host", "localhost:47083"}, {"Origin", "http://l\xc3\xb6" "calhost"}}, std::nullopt, origin_refusal},
           {{{"Host", "localhost:47083"}, {"Origin", "http://localhost:47083"}, {"Origin", "https://evil.example"}},
            std::nullopt, origin_refusal},
       }) {
    const net::Request request = request_with(c.headers);
    const auto refused = check_proxy_request(request);
    std::string shown;
    for (const auto& h : c.headers) shown += h.name + "=" + h.value + " ";
    if (c.refusal.empty()) {
      ASSERT_FALSE(refused) << shown;
      EXPECT_EQ(net::request_origin(request), c.allowed_origin) << shown;
    } else {
      ASSERT_TRUE(refused) << shown;
      EXPECT_EQ(refused->status, 403u);
      EXPECT_EQ(refused->headers, (net::Headers{{"content-type", "application/json"}}));
      EXPECT_EQ(nlohmann::json::parse(refused->body), (nlohmann::json{{"error", c.refusal}, {"ok", false}})) << shown;
    }
  }
}

TEST(ProxyRouter, PathPredicates) {
  struct Case {
    std::string_view path;
    bool mirror, layout, panel;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/workspaces/editor/o/r/shared", true, false, false},
           {"/api/workspaces/editor/o/r/shared/x", true, false, false},
           {"/api/workspaces/editor//r/shared", true, false, false},
           {"/api/workspaces/editor/o/r/sharedx", false, false, false},
           {"/api/workspaces/editor/o/r/current", false, true, false},
           {"/api/workspaces/editor/o/r/current/tabs", false, true, false},
           {"/api/workspaces/editor/o/current", false, false, false},
           {"/api/panels/webview/x", false, false, true},
           {"/api/panels/sandbox/", false, false, true},
           {"/api/panels/catalog", false, false, false},
       }) {
    EXPECT_EQ(is_shared_mirror_api(c.path), c.mirror) << c.path;
    EXPECT_EQ(is_workspace_api(c.path), c.layout) << c.path;
    EXPECT_EQ(is_panel_api(c.path), c.panel) << c.path;
  }
}

std::vector<std::string> names_of(const net::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

TEST(ProxyResponses, BuildersKeepTheirHeaderSetsAndLeaveTheOriginToTheServer) {
  using ::testing::ElementsAre;

  // The allowed origin is the server's to write (an accepted Origin named back, none without
  // one): tests/proxy/port_proxy_test.cpp and dev_file_server_test.cpp see it on the wire.
  auto missing = not_found("no \"such\"\nthing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_THAT(names_of(missing.headers),
              ElementsAre("access-control-allow-methods", "access-control-allow-headers", "content-type"));
  EXPECT_EQ(nlohmann::json::parse(missing.body), (nlohmann::json{{"error", "no \"such\"\nthing"}}));

  auto anonymous = ok_json(nlohmann::json::array({1, "two"}));
  EXPECT_EQ(anonymous.status, 200u);
  EXPECT_EQ(anonymous.body, R"([1,"two"])");
  EXPECT_THAT(names_of(anonymous.headers),
              ElementsAre("access-control-allow-methods", "access-control-allow-headers", "content-type"));

  for (const auto& [answer, status] : {std::pair{bad_request("bad \"x\""), 400u}, {gateway_timeout("slow"), 504u}}) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers, (net::Headers{{"content-type", "application/json"}}));
    const auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.at("error").is_string());
  }

  auto preflight = cors_preflight();
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_TRUE(preflight.body.empty());
  EXPECT_EQ(preflight.headers.fields().back(), (net::Header{"access-control-max-age", "86400"}));
  EXPECT_FALSE(preflight.headers.contains("access-control-allow-origin"));

  net::Headers relayed{{"access-control-allow-origin", "http://up.example"}};
  with_cors(relayed);
  EXPECT_EQ(relayed.count("access-control-allow-origin"), 1u);

  // Text that is not UTF-8 still gives valid JSON.
  auto odd = json_response(200, {{"v", std::string("\xff\xfe")}});
  EXPECT_FALSE(nlohmann::json::parse(odd.body, nullptr, false).is_discarded());
}

TEST(ProxyForwarding, TargetsAndHeaderOrder) {
  net::Request request = request_with({{"Host", "localhost:47083"},
                                       {"Accept", "a"},
                                       {"X-Two", "1"},
                                       {"accept", "b"},
                                       {"Origin", "http://localhost:47083"},
                                       {"x-two", "2"}});
  request.target = "/proxy/80/a/b?x=1&y=2";
  EXPECT_EQ(upstream_target(request, "/a/b"), "/a/b?x=1&y=2");
  request.target = "/p?";
  EXPECT_EQ(upstream_target(request, "/p"), "/p?");
  request.target = "/p";
  EXPECT_EQ(upstream_target(request, "/p"), "/p");

  EXPECT_EQ(grouped_by_name(request.headers),
            (net::Headers{{"Host", "localhost:47083"},
                          {"Accept", "a"},
                          {"accept", "b"},
                          {"X-Two", "1"},
                          {"x-two", "2"},
                          {"Origin", "http://localhost:47083"}}));
  for (std::string_view name :
       {"connection", "Keep-Alive", "transfer-encoding", "x-frame-options", "Content-Security-Policy"}) {
    EXPECT_TRUE(dropped_answer_header(name)) << name;
  }
  EXPECT_FALSE(dropped_answer_header("content-length"));
  EXPECT_FALSE(dropped_answer_header("access-control-allow-origin"));
}

TEST(ProxyWebSocket, HandshakeTextAndAnswers) {
  net::Request request = request_with({{"Host", "3000.localhost:47083"},
                                       {"Upgrade", "websocket"},
                                       {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                       {"Origin", "http://3000.localhost:47083"},
                                       {"Cookie", "a=1"},
                                       {"X-Odd", "caf\xc3\xa9"},
                                       {"Sec-WebSocket-Version", "13"}});
  request.target = "/ws?token=abc";
  EXPECT_EQ(upgrade_request_text(request, 3000, "/ws"),
            "GET /ws?token=abc HTTP/1.1\r\n"
            "Host: 127.0.0.1:3000\r\n"
            "upgrade: websocket\r\n"
            "connection: Upgrade\r\n"
            "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "cookie: a=1\r\n"
            "sec-websocket-version: 13\r\n"
            "Origin: http://127.0.0.1:3000\r\n"
            "\r\n");
  request.headers.remove("origin");
  EXPECT_EQ(upgrade_request_text(request, 3000, "/ws").find("Origin"), std::string::npos);

  struct Case {
    std::string head;
    bool accepted;
    std::string accept;
    std::vector<net::Header> offered;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSEC-WebSocket-Accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= "
            "\r\nSec-Websocket-Protocol: chat\r\nsec-websocket-EXTENSIONS: permessage-deflate\r\nno colon here\r\n\r\n",
            true, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
            {{"sec-websocket-protocol", "chat"}, {"sec-websocket-extensions", "permessage-deflate"}}},
           {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\n\n", true, "", {}},
           {"HTTP/1.1 403 Forbidden\r\nContent-Length: 30\r\n\r\n", false, "", {}},
           {"HTTP/1.1 200 OK 101\r\nX-Note: 101\r\n\r\n", false, "", {}},
           {"HTTP/1.1 1010 Odd\r\n\r\n", false, "", {}},
           {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: a\x01" "b\r\n\r\n", false, "", {}},
           {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Protocol: caf\xc3\xa9\r\n\r\n", false, "", {}},
       }) {
    const auto answer = read_upgrade_answer(c.head);
    ASSERT_EQ(answer.has_value(), c.accepted) << c.head;
    if (!answer) continue;
    EXPECT_EQ(answer->accept, c.accept);
    EXPECT_EQ(answer->offered, c.offered);
  }
  EXPECT_EQ(read_upgrade_answer("HTTP/1.1 403 Forbidden\r\n\r\n").error(), "HTTP/1.1 403 Forbidden");

  UpgradeAnswer answer{"k", {{"sec-websocket-protocol", "chat"}}};
  EXPECT_EQ(switching_headers(answer), (net::Headers{{"upgrade", "websocket"},
                                                     {"connection", "Upgrade"},
                                                     {"sec-websocket-accept", "k"},
                                                     {"sec-websocket-protocol", "chat"}}));
}

TEST(ProxyWatchdog, RebindsFromTheSecondMiss) {
  for (std::uint32_t misses : {0u, 1u}) EXPECT_FALSE(proxy_watchdog_should_rebind(misses));
  for (std::uint32_t misses : {2u, 3u, 100u}) EXPECT_TRUE(proxy_watchdog_should_rebind(misses));
}

}  // namespace
}  // namespace td::proxy
