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
#include "core/proxy/response/proxy_response.h"
#include "proxy/router.h"
#include "proxy/server/watchdogs.h"

namespace td::proxy {
namespace {

using Port = std::optional<std::uint16_t>;

// Three parsers pull a port out of three places: a Host value, a request path and a written URL.
// Each has its own table, and EXPECT rather than ASSERT lets the remaining rows run after one
// fails.
TEST(ProxyAddressForms, HostFormPathFormAndLocalUrls) {
  struct HostCase {
    // A request may come without a Host, so the parser takes an optional. The row with no host
    // must give no port.
    std::optional<std::string_view> host;
    Port port;
  };
  // Leading zeros are accepted, so "08080" reads as 8080, but 0 and 70000 are out of range. The
  // suffix is compared with its case here, so "8080.LOCALHOST" gives nothing. A colon after the
  // name must be followed by a port: "8080.localhost:" fails although "8080.localhost" passes.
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
    // The port and the path left for the upstream. That path starts with a slash even when the
    // request had none after the port: "/proxy/8080" gives "/".
    std::optional<std::pair<std::uint16_t, std::string>> target;
  };
  // The path form is looser about numbers than the host form: "+80" reads as 80 and port 0 is
  // accepted, while 65536, one past what 16 bits hold, is not. Double and trailing slashes in the
  // rest must survive, since "/a//b/" and "/a/b" can be different resources upstream.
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

// The labels before ".wvp.localhost" hold an origin in base32. They decode the same in upper or
// lower case, and dots between them are dropped before decoding, which matters because DNS limits
// a single label to 63 characters.
TEST(ProxyAddressForms, WebViewHostsDecodeToAnOrigin) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string> origin;
  };
  // Valid base32 is not enough: the decoded text must also be an origin with a scheme, so the row
  // that decodes to "abc" gives nothing. As in the host form, a trailing colon without a port
  // refuses the whole value.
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

// Headers are added one by one in the order given, so repeated names and their spelling reach the
// code under test. The GET and "/" are starting values that several tests overwrite afterwards.
net::Request request_with(std::vector<net::Header> headers) {
  net::Request request;
  request.method = "GET";
  request.target = "/";
  for (auto& h : headers) request.headers.add(h.name, h.value);
  return request;
}

// check_proxy_request returns nothing when a request may go on, otherwise the finished refusal
// answer. For accepted requests the test also asks net::request_origin which origin the server
// would name back.
TEST(ProxyGuard, HostAndOriginRules) {
  struct Case {
    std::vector<net::Header> headers;
    // Stays empty for an accepted request that sent no Origin, because there is then nothing to
    // name back.
    std::optional<std::string> allowed_origin;  // when accepted: what the server names back
    // An empty text marks a row as accepted and picks the branch in the loop below.
    std::string refusal;                         // else the refusal's error text
  };
  const std::string host_refusal = "request refused: non-local Host header (DNS-rebinding guard)";
  const std::string origin_refusal = "request refused: cross-origin browser requests are not allowed";
  // Rows refused for their Host carry no Origin, and rows refused for their Origin carry a good
  // Host, so one rule is at work in each. A second Host or Origin refuses the request even when
  // the first is fine. The literal "\xc3\xb6" "calhost" is split because a hex escape would
  // otherwise swallow the following "ca" as more digits.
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
    // The headers are joined into the failure message, since a row has no name of its own to tell
    // it by.
    for (const auto& h : c.headers) shown += h.name + "=" + h.value + " ";
    if (c.refusal.empty()) {
      ASSERT_FALSE(refused) << shown;
      EXPECT_EQ(net::request_origin(request), c.allowed_origin) << shown;
    } else {
      // ASSERT, not EXPECT: the lines below dereference the refusal, which must not happen on an
      // empty optional.
      ASSERT_TRUE(refused) << shown;
      EXPECT_EQ(refused->status, 403u);
      // The whole header list is compared, so this refusal must carry the content type and nothing
      // else, in particular no header that would let a foreign page read it.
      EXPECT_EQ(refused->headers, (net::Headers{{"content-type", "application/json"}}));
      // Comparing parsed JSON instead of text keeps the test independent of key order and spacing.
      EXPECT_EQ(nlohmann::json::parse(refused->body), (nlohmann::json{{"error", c.refusal}, {"ok", false}})) << shown;
    }
  }
}

// At most one of the three predicates holds for a path in this table, and every row checks all
// three, so a predicate that grows too wide shows up in the rows of the others.
TEST(ProxyRouter, PathPredicates) {
  struct Case {
    std::string_view path;
    bool mirror, layout, panel;
  };
  // The last word must end at a slash or at the end of the path: "shared" and "shared/x" match,
  // "sharedx" does not. Two segments must stand before it, so ".../editor/o/current" fails, yet an
  // empty one counts: "editor//r/shared" matches.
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

// Keeps the stored order and drops the values, so ElementsAre on the result checks order,
// completeness and the absence of extra headers at once.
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
  // The message holds quotes and a newline, which must be escaped in the body. If they were pasted
  // in raw, the parse would throw and the test would fail.
  EXPECT_EQ(nlohmann::json::parse(missing.body), (nlohmann::json{{"error", "no \"such\"\nthing"}}));

  auto anonymous = ok_json(nlohmann::json::array({1, "two"}));
  EXPECT_EQ(anonymous.status, 200u);
  // Here the text itself is compared, which pins the compact form without spaces.
  EXPECT_EQ(anonymous.body, R"([1,"two"])");
  EXPECT_THAT(names_of(anonymous.headers),
              ElementsAre("access-control-allow-methods", "access-control-allow-headers", "content-type"));

  // The first element fixes the pair type and the braced second one is converted to it. Unlike
  // not_found and ok_json, these two answers carry no access-control headers, only the content
  // type.
  for (const auto& [answer, status] : {std::pair{bad_request("bad \"x\""), 400u}, {gateway_timeout("slow"), 504u}}) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers, (net::Headers{{"content-type", "application/json"}}));
    const auto body = nlohmann::json::parse(answer.body);
    // A single member means no "ok" field, which the refusals of check_proxy_request do have.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.at("error").is_string());
  }

  auto preflight = cors_preflight();
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_TRUE(preflight.body.empty());
  // Max-age must come last, after the headers shared with other answers. The value is in seconds,
  // so 86400 lets a browser keep the preflight result for up to a day.
  EXPECT_EQ(preflight.headers.fields().back(), (net::Header{"access-control-max-age", "86400"}));
  EXPECT_FALSE(preflight.headers.contains("access-control-allow-origin"));

  // An upstream may already have sent its own allowed origin. Adding the proxy's headers must not
  // produce a second one, because browsers reject an answer with several values.
  net::Headers relayed{{"access-control-allow-origin", "http://up.example"}};
  with_cors(relayed);
  EXPECT_EQ(relayed.count("access-control-allow-origin"), 1u);

  // Text that is not UTF-8 still gives valid JSON.
  auto odd = json_response(200, {{"v", std::string("\xff\xfe")}});
  // With false as the third argument the parser returns a discarded value instead of throwing. The
  // bytes matter because nlohmann's dump throws on invalid UTF-8 by default, so the builder has to
  // deal with them itself.
  EXPECT_FALSE(nlohmann::json::parse(odd.body, nullptr, false).is_discarded());
}

// A port host's page is another server's, under our name: it may call the port hosts the proxy
// relays (a front end and its back end on two ports), and nothing else of the proxy's.
TEST(ProxyGuard, APortHostsOriginReachesOnlyPortHosts) {
  // The rule compares the Origin's port with the proxy's own, so the rows are built from the
  // configured port instead of a fixed number.
  const std::string proxy = std::to_string(net::own_ports().proxy);
  const std::string page = "http://5000.localhost:" + proxy;
  // Any valid port that is not the proxy's: the one below it, or 2 when the proxy has port 1,
  // since 1 - 1 would give port 0.
  const std::string other_proxy = std::to_string(net::own_ports().proxy == 1 ? 2 : net::own_ports().proxy - 1);
  struct Case {
    std::string host;
    std::string origin;
    bool accepted;
  } cases[] = {
      {"3000.localhost:" + proxy, page, true},
      {"3000.localhost", page, true},
      {"5000.localhost:" + proxy, page, true},
      {"localhost:" + proxy, page, false},
      {"127.0.0.1:" + proxy, page, false},
      {"nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:" + proxy, page, false},
      // Only as a browser writes a port host of this proxy.
      {"3000.localhost:" + proxy, "http://5000.localhost:" + other_proxy, false},
      {"3000.localhost:" + proxy, "http://05000.localhost:" + proxy, false},
      {"3000.localhost:" + proxy, "http://5000.localhost", false},
      {"3000.localhost:" + proxy, "https://5000.localhost:" + proxy, false},
      {"3000.localhost:" + proxy, "http://x5000.localhost:" + proxy, false},
      {"3000.localhost:" + proxy, "http://5000.wvp.localhost:" + proxy, false},
  };
  for (const Case& c : cases) {
    const auto refused = check_proxy_request(request_with({{"Host", c.host}, {"Origin", c.origin}}));
    EXPECT_EQ(!refused, c.accepted) << c.host << " " << c.origin;
  }
  // The second argument is the port the origin must name after its colon; the result is the port
  // in the label, here 5000. The two calls below show that 0 and 70000 are rejected as labels even
  // when the proxy's port is right.
  EXPECT_EQ(port_host_origin(page, net::own_ports().proxy), Port(5000));
  EXPECT_EQ(port_host_origin("http://0.localhost:" + proxy, net::own_ports().proxy), std::nullopt);
  EXPECT_EQ(port_host_origin("http://70000.localhost:" + proxy, net::own_ports().proxy), std::nullopt);
}

// A request a page of another site started, on the proxy's port: only what a link from outside
// needs (a navigation to a port host or a web-view host) and what their own pages load of one
// another gets through; the proxy's own routes and its "/proxy/<port>/" paths answer nobody
// without an Origin but our own origin, the address bar and callers without fetch metadata.
TEST(ProxyGuard, FetchMetadataOfAForeignPageReachesOnlyNavigationsToRelayedHosts) {
  using H = std::vector<net::Header>;
  // These sets imitate what browsers send. Site tells how the starting page relates to the target,
  // Mode separates a navigation from a load, and Dest tells a top-level document from a frame or
  // an image.
  const H navigate_cross = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const H frame_cross = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}};
  const H image_cross = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
  const H image_same_site = {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
  const H navigate_same_site = {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  // Browsers send "none" when no page started the request, for example for a typed address or a
  // bookmark.
  const H none_document = {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const H none_image = {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
  const H same_origin = {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}};
  // No Sec-Fetch-Site at all. The rows treat it like a foreign navigation: it reaches a port host
  // but not "/health" on the proxy's own host.
  const H mode_only = {{"Sec-Fetch-Mode", "navigate"}};
  // Two contradicting site values. With "same-site" alone a no-cors load from a port host passes,
  // so the refusal shows that the first value is not simply believed.
  const H twice = {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}};
  // No fetch metadata, as from a command-line client. Such requests pass even as a POST to the
  // proxy's own routes.
  const H curl = {};
  const std::string port_host = "3000.localhost:47083";
  const std::string wvp_host = "nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:47083";
  const std::string own = "localhost:47083";
  struct Case {
    std::string method;
    std::string host;
    std::string target;
    // Points to one of the sets above, which several rows share; they are locals of this test and
    // outlive the table.
    const H* browser;
    // The outcome hangs on host, method and metadata together. "/health" on the proxy's own host
    // is refused for a cross-site navigation, passes for a "none" document and is refused for a
    // "none" image. HEAD passes where GET does, while a POST navigation is refused even on a port
    // host.
    bool passes;
  } cases[] = {
      // A link or a frame of another site: to a port host or a web-view host only.
      {"GET", port_host, "/", &navigate_cross, true},
      {"HEAD", port_host, "/", &navigate_cross, true},
      {"GET", port_host, "/", &frame_cross, true},
      {"GET", wvp_host, "/docs", &navigate_cross, true},
      {"GET", wvp_host, "/docs", &frame_cross, true},
      {"POST", port_host, "/", &navigate_cross, false},
      {"GET", port_host, "/", &image_cross, false},
      {"GET", port_host, "/", &mode_only, true},
      {"GET", own, "/health", &mode_only, false},
      {"GET", port_host, "/", &twice, false},
      {"GET", own, "/proxy/3000/", &navigate_cross, false},
      {"GET", own, "/proxy/3000/", &frame_cross, false},
      {"GET", own, "/health", &navigate_cross, false},
      {"GET", own, "/api/webview-origins", &image_cross, false},
      {"GET", own, "/api/panels/catalog", &navigate_cross, false},
      {"GET", own, "/api/workspaces/editor/o/r/current", &navigate_cross, false},
      {"GET", own, "/v1/anything", &navigate_cross, false},
      {"POST", own, "/api/containers/upload-files", &navigate_cross, false},
      // The pages of port and web-view hosts load one another's parts.
      {"GET", port_host, "/logo.png", &image_same_site, true},
      {"GET", wvp_host, "/logo.png", &image_same_site, true},
      {"GET", port_host, "/", &navigate_same_site, true},
      {"GET", own, "/proxy/3000/logo.png", &image_same_site, false},
      {"GET", own, "/api/webview-origins", &navigate_same_site, false},
      // "none": the top-level document a user opened, nothing else.
      {"GET", port_host, "/", &none_document, true},
      {"GET", own, "/proxy/3000/", &none_document, true},
      {"GET", own, "/health", &none_document, true},
      {"GET", port_host, "/", &none_image, false},
      {"GET", own, "/health", &none_image, false},
      // The proxy's own origin, and callers that are no browser.
      {"GET", own, "/api/webview-origins", &same_origin, true},
      {"GET", own, "/api/webview-origins", &curl, true},
      {"POST", own, "/api/containers/upload-files", &curl, true},
  };
  for (const Case& c : cases) {
    // A fresh list for each row: the shared set is copied in behind the Host, so the Origin added
    // further down does not leak into other rows.
    H headers = {{"Host", c.host}};
    headers.insert(headers.end(), c.browser->begin(), c.browser->end());
    net::Request request = request_with(headers);
    request.method = c.method;
    request.target = c.target;
    const auto refused = check_fetch_metadata(request);
    std::string shown = c.method + " " + c.host + c.target;
    for (const auto& h : *c.browser) shown += " " + h.name + "=" + h.value;
    EXPECT_EQ(!refused, c.passes) << shown;
    if (refused) {
      EXPECT_EQ(refused->status, 403u) << shown;
      EXPECT_EQ(nlohmann::json::parse(refused->body),
                (nlohmann::json{{"error", net::kForeignPageRefusal}, {"ok", false}}))
          << shown;
      // This refusal also tells the browser not to guess another type for the body, since a
      // foreign page may have asked for it as an image or script.
      EXPECT_EQ(refused->headers.get("x-content-type-options"), "nosniff") << shown;
    }
    // An Origin is the Origin guard's to judge.
    headers.push_back({"Origin", "tessaren-app://localhost"});
    // The request is built anew because the header list has changed, so method and target must be
    // set again. Every row has to pass now, even those just refused: with an Origin present the
    // decision belongs to check_proxy_request, and both checks are needed to cover all requests.
    request = request_with(headers);
    request.method = c.method;
    request.target = c.target;
    EXPECT_FALSE(check_fetch_metadata(request)) << shown << " with an Origin";
  }
}

TEST(ProxyForwarding, TargetsAndHeaderOrder) {
  net::Request request = request_with({{"Host", "localhost:47083"},
                                       {"Accept", "a"},
                                       {"X-Two", "1"},
                                       {"accept", "b"},
                                       {"Origin", "http://localhost:47083"},
                                       {"x-two", "2"}});
  request.target = "/proxy/80/a/b?x=1&y=2";
  // The path comes from the second argument and only the query from the request's target, so
  // "/proxy/80" disappears while "?x=1&y=2" stays as written.
  EXPECT_EQ(upstream_target(request, "/a/b"), "/a/b?x=1&y=2");
  request.target = "/p?";
  // A lone question mark is kept: "/p?" and "/p" are different targets and must reach the upstream
  // as the client sent them.
  EXPECT_EQ(upstream_target(request, "/p"), "/p?");
  request.target = "/p";
  EXPECT_EQ(upstream_target(request, "/p"), "/p");

  // Names are grouped without regard to case, each group at the place of its first member.
  // "accept: b" moves up behind "Accept: a", and "x-two: 2" behind "X-Two: 1", ahead of Origin.
  // Spelling and the order of values inside a group do not change.
  EXPECT_EQ(grouped_by_name(request.headers),
            (net::Headers{{"Host", "localhost:47083"},
                          {"Accept", "a"},
                          {"accept", "b"},
                          {"X-Two", "1"},
                          {"x-two", "2"},
                          {"Origin", "http://localhost:47083"}}));
  // These headers describe a single connection, not the answer, and the proxy's connection to the
  // client is a different one. The mixed spelling shows that case does not matter.
  for (std::string_view name : {"connection", "Keep-Alive", "transfer-encoding"}) {
    EXPECT_TRUE(dropped_answer_header(name)) << name;
  }
  // The length and the upstream's own policy headers are not among the dropped ones, so this
  // predicate leaves them in the answer.
  EXPECT_FALSE(dropped_answer_header("content-length"));
  EXPECT_FALSE(dropped_answer_header("x-frame-options"));
  EXPECT_FALSE(dropped_answer_header("Content-Security-Policy"));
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
  EXPECT_EQ(upgrade_request_text(request, Upstream::of_port(3000), "/ws"),
            "GET /ws?token=abc HTTP/1.1\r\n"
            "Host: 127.0.0.1:3000\r\n"
            "upgrade: websocket\r\n"
            "connection: Upgrade\r\n"
            "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "cookie: a=1\r\n"
            "sec-websocket-version: 13\r\n"
            "Origin: http://127.0.0.1:3000\r\n"
            "\r\n");
  // The editor is asked for by its own name: it hears the client's Host and Origin, which its own
  // origin check compares.
  EXPECT_EQ(upgrade_request_text(request, Upstream::of_editor("/run/editor.sock"), "/ws"),
            "GET /ws?token=abc HTTP/1.1\r\n"
            "host: 3000.localhost:47083\r\n"
            "upgrade: websocket\r\n"
            "connection: Upgrade\r\n"
            "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "origin: http://3000.localhost:47083\r\n"
            "cookie: a=1\r\n"
            "sec-websocket-version: 13\r\n"
            "\r\n");
  request.headers.remove("origin");
  // Without an Origin from the client none is made up. The search for the capitalised name works
  // because the port form writes its own Origin that way.
  EXPECT_EQ(upgrade_request_text(request, Upstream::of_port(3000), "/ws").find("Origin"), std::string::npos);

  struct Case {
    std::string head;
    bool accepted;
    std::string accept;
    // Only the protocol and extensions headers are collected, with lower-case names whatever the
    // upstream's spelling, and in the order they came.
    std::vector<net::Header> offered;
  };
  // The status must be exactly 101 in its own place: "200 OK 101" and "1010" are refused. Bare
  // newlines, a line without a colon and a missing accept value are tolerated, the last giving an
  // empty string. A control or non-ASCII byte in one of the collected values refuses the whole
  // answer.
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
    // ASSERT stops the test on a mismatch, so beyond the next line the answer is known to hold a
    // value.
    ASSERT_EQ(answer.has_value(), c.accepted) << c.head;
    if (!answer) continue;
    EXPECT_EQ(answer->accept, c.accept);
    EXPECT_EQ(answer->offered, c.offered);
  }
  // On refusal the error is the upstream's status line without its line ending, ready to be shown
  // or logged.
  EXPECT_EQ(read_upgrade_answer("HTTP/1.1 403 Forbidden\r\n\r\n").error(), "HTTP/1.1 403 Forbidden");

  UpgradeAnswer answer{"k", {{"sec-websocket-protocol", "chat"}}};
  // The three fixed headers come first, then whatever the upstream offered, so the client learns
  // which protocol was really agreed.
  EXPECT_EQ(switching_headers(answer), (net::Headers{{"upgrade", "websocket"},
                                                     {"connection", "Upgrade"},
                                                     {"sec-websocket-accept", "k"},
                                                     {"sec-websocket-protocol", "chat"}}));
}

// A single missed check is tolerated. From the second on the answer stays true, also at 100, so a
// supervisor that did not manage to rebind at exactly two misses is still told to.
TEST(ProxyWatchdog, RebindsFromTheSecondMiss) {
  for (std::uint32_t misses : {0u, 1u}) EXPECT_FALSE(proxy_watchdog_should_rebind(misses));
  for (std::uint32_t misses : {2u, 3u, 100u}) EXPECT_TRUE(proxy_watchdog_should_rebind(misses));
}

}  // namespace
}  // namespace td::proxy
