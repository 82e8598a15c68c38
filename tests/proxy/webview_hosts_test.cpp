// Web-view proxy hosts: the label rule, and pages of a loopback site shown through the proxy
// (header rules, the injected report script, redirects, cookies, refusals, the time limit).

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/outward/webview_hosts.h"
#include "proxy_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using td::test::ProxyUnderTest;
using td::test::TestServer;
namespace asio = boost::asio;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kWebviewHostsFolder = td::test::test_dir();

TEST(WebviewLabels, EncodeAndRead) {
  EXPECT_EQ(td::proxy::wvp_label("http://localhost:3000"), "nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga");
  for (const std::string host : {"nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:47083",
                                 "NB2HI4B2F4XWY33DMFWGQ33TOQ5DGMBQGA.WVP.LOCALHOST"}) {
    EXPECT_EQ(td::proxy::parse_wvp_host(host), "http://localhost:3000") << host;
  }
  const std::string long_origin = "https://" + std::string(64, 'a') + ".example";  // 80 bytes
  const std::string label = td::proxy::wvp_label(long_origin);
  EXPECT_EQ(label.size(), 130u);
  EXPECT_EQ(label.find('.'), 60u);
  EXPECT_EQ(label.rfind('.'), 121u);
  EXPECT_EQ(td::proxy::parse_wvp_host(label + ".wvp.localhost"), long_origin);

  for (const std::string& bad : std::vector<std::string>{
       "nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:", "nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga.wvp.localhost:80a",
        ".wvp.localhost", "nb2hi4b2f4xwy33dmfwgq33toq5dgmbqga=.wvp.localhost",
        td::proxy::wvp_label("http://localhost:3000/") + ".wvp.localhost",
        td::proxy::wvp_label("http://u@localhost:3000") + ".wvp.localhost",
        td::proxy::wvp_label("http://\xff") + ".wvp.localhost"}) {
    EXPECT_EQ(td::proxy::parse_wvp_host(bad), std::nullopt) << bad;
  }
}

TEST(WebviewLabels, ScriptGoesAfterTheHeadTag) {
  const auto script_at = [](const std::string& html) {
    return td::proxy::inject_webview_script(html, "http://a\"b").find("<script>");
  };
  EXPECT_EQ(script_at("<!doctype html><HEAD lang=en><title>x</title>"), std::string("<!doctype html><HEAD lang=en>").size());
  EXPECT_EQ(script_at("<p>no head here</p>"), 0u);
  EXPECT_EQ(script_at("<header>x"), std::string("<header>").size());
  const std::string page = td::proxy::inject_webview_script("<head>", "http://a\"b");
  EXPECT_THAT(page, HasSubstr(R"(var origin = "http://a\"b";)"));
  EXPECT_THAT(page, ::testing::EndsWith("</script>"));
}

struct Seen {
  std::string method;
  std::string target;
  td::net::Headers headers;
};

// A loopback site with one answer per path.
class Site {
 public:
  Site()
      : server_(
            [this](td::net::Request request) -> asio::awaitable<td::net::HandlerResult> {
              (void)co_await request.read_body();
              {
                std::lock_guard lock(mutex_);
                seen_.push_back({request.method, request.target, request.headers});
              }
              co_return answer_for(std::string(request.path()));
            },
            td::test::open_upstream()) {}
  std::uint16_t port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  Seen last() const {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  td::net::Response answer_for(const std::string& path) {
    td::net::Response r;
    if (path == "/page") {
      r.headers = {{"content-type", "text/html; charset=utf-8"},
                   {"x-frame-options", "DENY"},
                   {"content-security-policy", "frame-ancestors 'none'"},
                   {"strict-transport-security", "max-age=1"},
                   {"access-control-allow-origin", "https://site.example"},
                   {"set-cookie", "sid=1; Domain=localhost; Path=/; Secure; HttpOnly; SameSite=None"},
                   {"set-cookie", "b=2"}};
      r.body = "<html><HEAD lang=en><title>t</title></head><body>hi</body></html>";
    } else if (path == "/same") {
      r.status = 302;
      r.headers = {{"location", origin() + "/login?next=1"}};
    } else if (path == "/other") {
      r.status = 302;
      r.headers = {{"location", "http://127.0.0.1:8080/x?y"}};
    } else if (path == "/relative") {
      r.status = 302;
      r.headers = {{"location", "../x"}};
    } else if (path == "/gzip") {
      r.headers = {{"content-type", "text/html"}, {"content-encoding", "gzip"}};
      r.body = "<head>\x1f\x8b";
    } else if (path == "/identity") {
      r.headers = {{"content-type", "TEXT/HTML"}, {"content-encoding", "Identity"}};
      r.body = "<head>";
    } else {
      r.headers = {{"content-type", "application/json"}};
      r.body = R"({"head":"<head>"})";
    }
    return r;
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  TestServer server_;
};

class WebviewProxy : public ::testing::Test {
 protected:
  std::string host_of(const std::string& origin) {
    return td::proxy::wvp_label(origin) + ".wvp.localhost:" + std::to_string(proxy.port());
  }
  td::net::HttpResponse fetch(const std::string& origin, const std::string& path, td::net::Headers headers = {},
                              const std::string& method = "GET") {
    td::net::HttpRequest request;
    request.method = method;
    request.url = proxy.url(path);
    headers.add("Host", host_of(origin));
    request.headers = headers;
    return td::test::fetch_ok(request);
  }

  ProxyUnderTest proxy;
  Site site;
};

TEST_F(WebviewProxy, PagesLoseFramingHeadersAndGainTheScript) {
  const auto page = fetch(site.origin(), "/page?q=1",
                          {{"Accept-Encoding", "gzip, br"},
                           {"Origin", "http://" + host_of(site.origin())},
                           {"Referer", "http://" + host_of(site.origin()) + "/docs/a?x=1"},
                           {"Cookie", "page=cookie"},
                           {"User-Agent", "PageAgent/1"}});
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string head = "<html><HEAD lang=en>";
  EXPECT_THAT(page.body, StartsWith(head + "<script>"));
  EXPECT_THAT(page.body, HasSubstr("var origin = \"" + site.origin() + "\";"));
  for (const char* gone : {"x-frame-options", "content-security-policy", "strict-transport-security"}) {
    EXPECT_FALSE(page.headers.contains(gone)) << gone;
  }
  // The site's own allowed origin does not pass: the server names the page's origin back.
  EXPECT_EQ(page.headers.get("access-control-allow-origin"), "http://" + host_of(site.origin()));
  EXPECT_EQ(page.headers.count("access-control-allow-origin"), 1u);
  std::vector<std::string> cookies;
  for (const auto& h : page.headers) {
    if (td::net::iequals(h.name, "set-cookie")) cookies.push_back(h.value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"sid=1; Path=/; HttpOnly; SameSite=Lax", "b=2"}));

  const Seen seen = site.last();
  EXPECT_EQ(seen.target, "/page?q=1");
  EXPECT_EQ(seen.headers.get("accept-encoding"), "identity");
  EXPECT_EQ(seen.headers.get("origin"), site.origin());
  EXPECT_EQ(seen.headers.get("referer"), site.origin() + "/docs/a?x=1");
  EXPECT_EQ(seen.headers.get("cookie"), "page=cookie");
  EXPECT_EQ(seen.headers.get("user-agent"), "PageAgent/1");
  EXPECT_EQ(seen.headers.get("host"), "127.0.0.1:" + std::to_string(site.port()));

  (void)fetch(site.origin(), "/json", {{"Referer", "http://x.wvp.localhost"}});
  EXPECT_EQ(site.last().headers.get("referer"), site.origin() + "/");
  EXPECT_FALSE(site.last().headers.contains("origin"));
}

TEST_F(WebviewProxy, BodiesRedirectsAndPreflights) {
  EXPECT_EQ(fetch(site.origin(), "/json").body, R"({"head":"<head>"})");
  EXPECT_EQ(fetch(site.origin(), "/gzip").body, "<head>\x1f\x8b");
  EXPECT_EQ(fetch(site.origin(), "/gzip").headers.get("content-encoding"), "gzip");
  EXPECT_THAT(fetch(site.origin(), "/identity").body, StartsWith("<head><script>"));

  const std::string suffix = ":" + std::to_string(proxy.port());
  EXPECT_EQ(fetch(site.origin(), "/same").headers.get("location"), "/login?next=1");
  EXPECT_EQ(fetch(site.origin(), "/other").headers.get("location"),
            "http://" + td::proxy::wvp_label("http://127.0.0.1:8080") + ".wvp.localhost" + suffix + "/x?y");
  EXPECT_EQ(fetch(site.origin(), "/relative").headers.get("location"), "../x");
  EXPECT_EQ(fetch(site.origin(), "/same").status, 302);

  const auto preflight = fetch(site.origin(), "/health", {}, "OPTIONS");
  EXPECT_EQ(site.last().method, "OPTIONS");
  EXPECT_EQ(site.last().target, "/health");
  EXPECT_FALSE(preflight.headers.contains("access-control-max-age"));
}

TEST_F(WebviewProxy, RefusalsAndUnreachableSites) {
  const std::size_t before = site.count();
  const auto upgrade = fetch(site.origin(), "/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(upgrade.status, 502);
  EXPECT_EQ(upgrade.body, "The Web View proxy does not carry WebSockets; turn proxy mode off for this page.");
  EXPECT_EQ(upgrade.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(site.count(), before);

  const std::string closed = "http://127.0.0.1:" + std::to_string(td::test::free_port());
  const auto unreachable = fetch(closed, "/a");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_THAT(unreachable.body, StartsWith("Tessaren's Web View proxy could not reach " + closed + "/a: "));

  // Our own services, by any loopback spelling, and link-local addresses.
  for (const std::string& own : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(proxy.port()),
                                "http://localhost:" + std::to_string(proxy.port()), "http://0.0.0.0:1420",
                                "http://[::1]:" + std::to_string(td::base::get_runtime_ports().control),
                                "http://169.254.169.254"}) {
    const auto refused = fetch(own, "/health");
    EXPECT_EQ(refused.status, 502) << own;
    EXPECT_THAT(refused.body, StartsWith("Tessaren's Web View proxy could not reach " + own + "/health: ")) << own;
    EXPECT_THAT(refused.body, ::testing::AnyOf(HasSubstr("one of Tessaren's own services"), HasSubstr("link-local")));
  }
}

TEST(WebviewProxyLimit, SlowSitesRunIntoTheExchangeLimit) {
  td::base::ScopedInstall<td::proxy::WebviewProxySettings> quick(
      td::proxy::webview_proxy_settings(), [](td::proxy::WebviewProxySettings& s) { s.exchange_limit = std::chrono::milliseconds(300); });
  ProxyUnderTest proxy;
  // One site never answers; the other sends its head and then keeps the body back.
  td::test::ScriptedUpstream silent("", /*keep_open=*/true);
  td::test::ScriptedUpstream half("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", /*keep_open=*/true);
  struct Case {
    std::uint16_t port;
    std::string start;
  };
  for (const Case& c : std::vector<Case>{{silent.port(), "Tessaren's Web View proxy could not reach "},
                                         {half.port(), "reading "}}) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(c.port);
    td::net::HttpRequest request;
    request.url = proxy.url("/slow");
    request.headers = {{"Host", td::proxy::wvp_label(origin) + ".wvp.localhost:" + std::to_string(proxy.port())}};
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, 502);
    EXPECT_THAT(answer.body, StartsWith(c.start + origin + "/slow")) << answer.body;
  }
}

}  // namespace
