// The route order of the proxy and its own answers, over loopback: health, container discovery,
// preflights, the guard, and the parts of the proxy this build does not contain.

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/outward/webview_hosts.h"
#include "proxy_test_support.h"

namespace {

using ::testing::HasSubstr;
using td::test::ProxyUnderTest;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kRouterFolder = td::test::test_dir();

// The cloud service is out of reach: nothing listens on port 1.
class ProxyRoutes : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so each proxy built below finds the address already
  // set. The last argument lets it replace a value inherited from the environment; the 502 rows
  // with "Ferrin proxy error" and the health body's "ferrin_reachable":false depend on it.
  static void SetUpTestSuite() { ::setenv("TD_FERRIN_HOST", "127.0.0.1:1", 1); }
};

// Each row sends one request to the same proxy and checks the status and a telling piece of the
// body. The rows cannot be shuffled freely: the /containers/anything row needs the earlier
// /api/workspaces/editor/o/r/ requests, from which the proxy learned owner "o" and repository "r".
TEST_F(ProxyRoutes, RouteOrderDecidesWhichPartAnswers) {
  ProxyUnderTest proxy;
  const std::string p = std::to_string(proxy.port());
  // A port with no listener. A preflight under /proxy/<closed>/ still gets 204, so the proxy
  // answers it without reaching the port, while the same method sent to the host
  // <closed>.localhost is passed on and ends in 502.
  const std::uint16_t closed = td::test::free_port();
  // The Host of a web view page of the closed port: a label made from its origin, then
  // .wvp.localhost and the proxy's port. Its rows show that this Host is judged before path and
  // method, since /health, which answers 200 under the default Host, gives the web view part's 502
  // here.
  const std::string wvp = td::proxy::wvp_label("http://127.0.0.1:" + std::to_string(closed)) + ".wvp.localhost:" + p;
  struct Case {
    std::string method;
    std::string path;
    td::net::Headers headers;
    long status;
    std::string body_part;
  };
  // Many rows are near misses of a route. "/health" and "/healthz" match but "/health/" falls
  // through to the cloud service, "shared/x" wants a session but "sharedx" falls through, and
  // ".../o/current" lacks the repository segment. Loosening a match from whole path to prefix
  // shows up here as a changed status.
  for (const Case& c : std::vector<Case>{
           {"GET", "/health", {}, 200, R"("service":"td-proxy")"},
           {"POST", "/healthz", {}, 200, R"("service":"td-proxy")"},
           {"GET", "/health/", {}, 502, "Ferrin proxy error: "},
           {"OPTIONS", "/api/webview-origins", {}, 204, ""},
           {"OPTIONS", "/proxy/" + std::to_string(closed) + "/", {}, 204, ""},
           {"OPTIONS", "/", {{"Host", std::to_string(closed) + ".localhost:" + p}}, 502, "Cannot reach container port"},
           {"GET", "/api/webview-origins", {}, 200, R"({"ok":true,"origins":{)"},
           {"POST", "/api/webview-origins", {}, 400, "url must be a local server"},
           {"DELETE", "/api/webview-origins", {}, 502, "Ferrin proxy error: "},
           {"GET", "/api/panels/catalog", {}, 200, R"("capabilities":["catalog","apply","shared-workspaces"])"},
           {"HEAD", "/api/panels/catalog", {}, 405, ""},
           {"PUT", "/api/panels/catalog", {}, 405, R"({"error":"GET only"})"},
           {"GET", "/api/workspaces/editor/o/r/shared/x", {}, 401, "No Tessaren session on this desktop"},
           {"GET", "/api/workspaces/editor/o/r/current/tabs", {}, 200, R"("tabs":[])"},
           {"GET", "/api/workspaces/editor/o/r/sharedx", {}, 502, "Ferrin proxy error: "},
           {"GET", "/api/workspaces/editor/o/current", {}, 502, "Ferrin proxy error: "},
           {"POST", "/api/panels/webview/p1", {}, 404, R"({"error":"Unknown panel endpoint"})"},
           {"PATCH", "/api/panels/sandbox/p1", {}, 400, R"({"error":"Invalid JSON body"})"},
           // The layout API's first request named the owner and repository.
           {"GET", "/containers/anything", {}, 200,
            R"({"repository":{"name":"r","owner":{"name":"o"}},"slug":"tdlocal","status":"running"})"},
           {"GET", "/proxy/0/", {}, 502, "Cannot reach container port 0: "},
           {"POST", "/api/containers/upload-files", {}, 400, "missing multipart boundary"},
           {"GET", "/api/containers/upload-files", {}, 502, "Ferrin proxy error: "},
           {"GET", "/health", {{"Host", wvp}}, 502, "Tessaren's Web View proxy could not reach"},
           {"OPTIONS", "/", {{"Host", wvp}}, 502, "Tessaren's Web View proxy could not reach"},
       }) {
    td::net::HttpRequest request;
    request.method = c.method;
    request.url = proxy.url(c.path);
    request.headers = c.headers;
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(answer.body, HasSubstr(c.body_part)) << c.method << " " << c.path;
  }
  EXPECT_TRUE(td::test::wait_for_log("[proxy] Container discovery (local): /containers/anything owner=o repo=r"));
}

TEST_F(ProxyRoutes, HealthAnswersOfflineAndEchoesOnlyOurOrigins) {
  ProxyUnderTest proxy;
  const std::string own = "http://localhost:" + std::to_string(proxy.port());
  // Host and Origin must name the same host and port for the proxy to take the page as its own. A
  // row of the table below sends this Origin with the request's default Host and gets 403.
  const auto health = td::test::get(proxy.url("/health"), {{"Host", "localhost:" + std::to_string(proxy.port())},
                                                          {"Origin", own}});
  EXPECT_EQ(health.status, 200);
  // The whole body is compared as text, so a new field or a changed key order fails here. Pages
  // and probes that read "service" or "sse_connections" depend on these names.
  EXPECT_EQ(health.body, R"({"browser_connected":false,"ferrin_reachable":false,"ok":true,"service":"td-proxy",)"
                         R"("sse_connections":0,"window_mode":"webview"})");
  EXPECT_EQ(health.headers.get("access-control-allow-origin"), own);

  struct Case {
    td::net::Headers headers;
    long status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"Host", "evil.example"}}, 403, "request refused: non-local Host header (DNS-rebinding guard)"},
           {{{"Origin", "https://evil.example"}}, 403, "request refused: cross-origin browser requests are not allowed"},
           {{{"Origin", "null"}}, 403, "request refused: cross-origin browser requests are not allowed"},
           {{{"Origin", "http://caf\xc3\xa9.localhost"}}, 403,
            "request refused: cross-origin browser requests are not allowed"},
           // A port host's page, and the proxy's own name from another name of it, are no pages of ours.
           {{{"Origin", "http://3000.localhost:" + std::to_string(proxy.port())}}, 403,
            "request refused: cross-origin browser requests are not allowed"},
           {{{"Origin", own}}, 403, "request refused: cross-origin browser requests are not allowed"},
           {{}, 204, ""},
           {{{"Host", "localhost:" + std::to_string(proxy.port())}, {"Origin", own}}, 204, ""},
           {{{"Origin", "tessaren-app://localhost"}}, 204, ""},
       }) {
    // A preflight to /health shows the guard alone: a request that passes gets 204, and one that
    // is refused gets 403 with the reason. A request with neither a foreign Host nor an Origin
    // passes, as command-line clients send none.
    td::net::HttpRequest request;
    request.method = "OPTIONS";
    request.url = proxy.url("/health");
    request.headers = c.headers;
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false),
                (nlohmann::json{{"error", c.error}, {"ok", false}}));
    }
    // The expected header is the request's own Origin for a 204 and no header otherwise. The 204
    // row without an Origin also yields nullopt here, so it checks that the proxy adds no header
    // of its own accord.
    const auto echoed = c.status == 204 ? c.headers.get("origin") : std::nullopt;
    EXPECT_EQ(answer.headers.get("access-control-allow-origin"), echoed);
    for (const auto& h : answer.headers) EXPECT_NE(h.value, "*") << h.name;
  }
}

TEST_F(ProxyRoutes, RefusesConnectionsOfOtherUsers) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  ProxyUnderTest proxy;
  // With -f curl also fails on an HTTP error status, and -m 10 bounds a connection that hangs. A
  // nonzero exit alone could have other causes, so the log line checked next ties it to the
  // proxy's refusal, and the last request shows that our own account is still served.
  EXPECT_NE(td::test::run_as_nobody("curl -sf -m 10 -o /dev/null " + proxy.url("/health")), 0);
  EXPECT_TRUE(td::test::wait_for_log("[proxy] refused connection from 127.0.0.1:"));
  EXPECT_EQ(td::test::get(proxy.url("/health")).status, 200);
}

}  // namespace
