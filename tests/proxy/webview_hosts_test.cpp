// Web-view proxy hosts: the label rule, and pages of a loopback site shown through the proxy
// (header rules, the injected report script, redirects, cookies, refusals, the time limit), and
// the targets a page may not make the proxy fetch: our own listeners, loopback, private and
// link-local addresses in any spelling, and a name that resolves to one of them the second time.
//
// The loopback site stands for a public one: its port alone is let through the address rule, as
// the web-view routes' tests do.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/fetch_turns.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy_test_support.h"
#include "raw_http.h"
#include "support/stand_in_dns.h"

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

// Three MiB of HTML whose two-byte characters fall across the pieces it arrives in, with an
// invalid byte among them.
std::string big_html() {
  std::string body = "<!doctype html><html><head><title>big</title></head><body>";
  while (body.size() < 3 * 1024 * 1024) body += "\xc3\xa9t\xc3\xa9 ";
  body += "\xff</body></html>";
  return body;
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
    } else if (path == "/big-html") {
      r.headers = {{"content-type", "text/html; charset=utf-8"}};
      r.body = big_html();
    } else if (path == "/late-head") {
      r.headers = {{"content-type", "text/html"}};
      r.body = std::string(300 * 1024, ' ') + "<head><title>late</title>";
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

// A router whose web-view hosts fetch under `limits`.
td::proxy::RouterOptions fetching_under(td::net::CallerFetchLimits limits) {
  return {.caller_fetches = std::make_shared<td::net::CallerFetches>(td::base::system_clock(), std::move(limits))};
}
// ... with the program's limits, the loopback fixtures' ports let through the address rule.
td::proxy::RouterOptions letting_through(std::vector<std::uint16_t> ports) {
  return fetching_under({.fixture_ports = std::move(ports)});
}

class WebviewProxyLimit : public ::testing::Test {};
class WebviewProxyTargets : public ::testing::Test {};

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

  Site site;
  // Nothing listens here.
  std::uint16_t closed_port = td::test::free_port();
  ProxyUnderTest proxy{letting_through({site.port(), closed_port})};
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

// A large page passes through a small buffer, the script in it, byte for byte what the whole body
// would have become; a head tag further in than the buffer counts as none.
TEST_F(WebviewProxy, LargePagesStreamWithTheScript) {
  const auto big = fetch(site.origin(), "/big-html");
  ASSERT_EQ(big.status, 200);
  EXPECT_FALSE(big.headers.contains("content-length"));
  EXPECT_EQ(big.body, td::proxy::inject_webview_script(big_html(), site.origin()));
  const auto late = fetch(site.origin(), "/late-head");
  EXPECT_THAT(late.body, StartsWith("<script>"));
  EXPECT_EQ(late.body.size(), td::proxy::inject_webview_script(std::string(300 * 1024, ' ') + "<head><title>late</title>",
                                                               site.origin())
                                  .size());

  // An answer that says it is longer than the limit is refused before anything is passed on.
  ProxyUnderTest small(fetching_under({.proxy_body_limit = 1024 * 1024, .fixture_ports = {site.port()}}));
  td::net::HttpRequest request;
  request.url = small.url("/big-html");
  request.headers = {{"Host", td::proxy::wvp_label(site.origin()) + ".wvp.localhost:" + std::to_string(small.port())}};
  const auto refused = td::test::fetch_ok(request);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "reading " + site.origin() + "/big-html failed: the answer is larger than 1048576 bytes");
}

TEST_F(WebviewProxy, RefusalsAndUnreachableSites) {
  const std::size_t before = site.count();
  const auto upgrade = fetch(site.origin(), "/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(upgrade.status, 502);
  EXPECT_EQ(upgrade.body, "The Web View proxy does not carry WebSockets; turn proxy mode off for this page.");
  EXPECT_EQ(upgrade.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(site.count(), before);

  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  const auto unreachable = fetch(closed, "/a");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_THAT(unreachable.body, StartsWith("Tessaren's Web View proxy could not reach " + closed + "/a: "));

  // Our own services, by any loopback spelling, and addresses that are no public ones.
  for (const std::string& own : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(proxy.port()),
                                "http://localhost:" + std::to_string(proxy.port()), "http://0.0.0.0:1420",
                                "http://[::1]:" + std::to_string(td::base::get_runtime_ports().control),
                                "http://169.254.169.254"}) {
    const auto refused = fetch(own, "/health");
    EXPECT_EQ(refused.status, 502) << own;
    EXPECT_THAT(refused.body, StartsWith("Tessaren's Web View proxy could not reach " + own + "/health: ")) << own;
    EXPECT_THAT(refused.body, HasSubstr(": address not allowed: ")) << own;
  }
}

TEST_F(WebviewProxyLimit, SlowSitesRunIntoTheExchangeLimit) {
  // One site never answers; the other sends its head and then keeps the body back.
  td::test::ScriptedUpstream silent("", /*keep_open=*/true);
  td::test::ScriptedUpstream half("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", /*keep_open=*/true);
  ProxyUnderTest proxy(fetching_under(
      {.proxy_limit = std::chrono::milliseconds(300), .fixture_ports = {silent.port(), half.port()}}));
  auto request_to = [&](std::uint16_t port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    td::net::HttpRequest request;
    request.url = proxy.url("/slow");
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"Host", td::proxy::wvp_label(origin) + ".wvp.localhost:" + std::to_string(proxy.port())}};
    return request;
  };
  const auto silent_answer = td::test::fetch_ok(request_to(silent.port()));
  EXPECT_EQ(silent_answer.status, 502);
  EXPECT_THAT(silent_answer.body,
              StartsWith("Tessaren's Web View proxy could not reach http://127.0.0.1:" + std::to_string(silent.port()) +
                         "/slow"));
  // The head has been passed on by then: the body that stops coming ends the connection, which the
  // client takes for a cut answer, not for a whole one.
  const auto cut = td::net::fetch(request_to(half.port()));
  EXPECT_FALSE(cut.has_value()) << (cut ? cut->body : "");
}

// Web-view hosts take their turns with the web-view routes: the fetches that hang hold only the
// few turns there are, and a caller beyond them is told at once.
TEST_F(WebviewProxyLimit, HangingFetchesHoldOnlyTheirTurns) {
  std::optional<td::test::ScriptedUpstream> silent(std::in_place, "", /*keep_open=*/true);
  td::proxy::RouterOptions options = fetching_under(
      {.running = 2, .waiting = 0, .proxy_limit = std::chrono::seconds(60), .fixture_ports = {silent->port()}});
  const std::shared_ptr<td::net::CallerFetches> fetches = options.caller_fetches;
  ProxyUnderTest proxy(std::move(options));
  const std::string origin = "http://127.0.0.1:" + std::to_string(silent->port());
  auto ask = [&] {
    td::net::HttpRequest request;
    request.url = proxy.url("/hang");
    request.timeout = std::chrono::seconds(60);
    request.headers = {{"Host", td::proxy::wvp_label(origin) + ".wvp.localhost:" + std::to_string(proxy.port())}};
    return td::net::fetch(request);
  };
  std::vector<int> hung_statuses(2, 0);
  {
    std::vector<std::jthread> callers;
    for (int& status : hung_statuses) {
      callers.emplace_back([&] {
        auto answer = ask();
        status = answer ? static_cast<int>(answer->status) : -1;
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fetches->turns_held() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fetches->turns_held(), 2u);
    const auto extra = ask();
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->status, 503);
    EXPECT_EQ(extra->body, "Tessaren's Web View proxy could not reach " + origin + "/hang: too many fetches at once");
    // The site goes away: the hanging fetches end, and their turns with them.
    silent.reset();
  }
  EXPECT_EQ(hung_statuses, (std::vector<int>{502, 502}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fetches->turns_held() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fetches->turns_held(), 0u);
}

// A loopback site that takes each request's body piece by piece as it arrives: how many requests
// it began, how many body bytes it took in all, and the requests whose body it took whole.
class Receiver {
 public:
  struct Taken {
    std::string method, target;
    td::net::Headers headers;
    std::uint64_t bytes = 0;
    std::uint64_t hash = 0;
  };

  Receiver()
      : server_(
            [this](td::net::Request request) -> asio::awaitable<td::net::HandlerResult> {
              ++began_;
              Taken taken{request.method, request.target, request.headers, 0, kStart};
              for (;;) {
                auto piece = co_await request.read_body_piece();
                if (!piece) co_return std::unexpected(piece.error());  // a body cut short is no request
                if (piece->empty()) break;
                received_ += piece->size();
                taken.bytes += piece->size();
                taken.hash = hash(taken.hash, *piece);
              }
              const std::string answer = std::to_string(taken.bytes);
              {
                std::lock_guard lock(mutex_);
                whole_.push_back(std::move(taken));
              }
              co_return td::net::Response::text(200, answer);
            },
            td::test::open_upstream()) {}

  static constexpr std::uint64_t kStart = 1469598103934665603ull;
  // FNV-1a, continued over `bytes`.
  static std::uint64_t hash(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
  }
  std::uint16_t port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int began() const { return began_.load(); }
  std::uint64_t received() const { return received_.load(); }
  std::vector<Taken> whole() const {
    std::lock_guard lock(mutex_);
    return whole_;
  }

 private:
  std::atomic<int> began_{0};
  std::atomic<std::uint64_t> received_{0};
  mutable std::mutex mutex_;
  std::vector<Taken> whole_;
  TestServer server_;
};

// The head of a POST to a web-view host whose body of `length` bytes follows (or not).
std::string upload_head(const std::string& host, std::uint64_t length) {
  return "POST /upload HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// What the server wrote until it closed, at most `limit` from now.
td::test::RawReply reply_within(td::test::LoopbackSocket& socket, std::chrono::seconds limit) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && socket.read_some(bytes, std::chrono::milliseconds(100))) {
  }
  return td::test::parse_reply(bytes);
}

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

class WebviewProxyBodies : public ::testing::Test {
 protected:
  std::string host_of(const td::test::ProxyUnderTest& under) const {
    return td::proxy::wvp_label(site.origin()) + ".wvp.localhost:" + std::to_string(under.port());
  }
  static std::string bytes_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 11));
    return body;
  }
  Receiver site;
};

// A body within the limit reaches the site whole, as it came: with its length when it named one,
// chunked when it came chunked.
TEST_F(WebviewProxyBodies, BodiesWithinTheLimitStreamToTheSiteWhole) {
  ProxyUnderTest proxy(letting_through({site.port()}));
  const std::string sized = bytes_of(5 * 1024 * 1024 + 7);
  td::net::HttpRequest request;
  request.method = "PUT";
  request.url = proxy.url("/upload?x=1");
  request.headers = {{"Host", host_of(proxy)}, {"Content-Type", "application/octet-stream"}};
  request.body = sized;
  const auto put = td::test::fetch_ok(request);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, std::to_string(sized.size()));

  const std::string chunked = bytes_of(3 * 1024 * 1024 + 11);
  std::size_t sent = 0;
  request.method = "POST";
  request.body.clear();
  request.read_body = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    const std::size_t n = std::min({size, chunked.size() - sent, std::size_t{40'000}});
    std::memcpy(buffer, chunked.data() + sent, n);
    sent += n;
    return n;
  };
  const auto post = td::test::fetch_ok(request);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, std::to_string(chunked.size()));

  const auto whole = site.whole();
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].method, "PUT");
  EXPECT_EQ(whole[0].target, "/upload?x=1");
  EXPECT_EQ(whole[0].headers.get("content-length"), std::to_string(sized.size()));
  EXPECT_EQ(whole[0].hash, Receiver::hash(Receiver::kStart, sized));
  EXPECT_EQ(whole[1].method, "POST");
  EXPECT_EQ(whole[1].headers.get("transfer-encoding"), "chunked");
  EXPECT_FALSE(whole[1].headers.contains("content-length"));
  EXPECT_EQ(whole[1].hash, Receiver::hash(Receiver::kStart, chunked));
}

// A body longer than the limit gets 413: one whose length says so before any of it is sent, and
// the site hears nothing at all; one that comes chunked once it passes the limit, and the site
// never gets a whole request.
TEST_F(WebviewProxyBodies, BodiesOverTheLimitGet413AndTheSiteNothing) {
  ProxyUnderTest proxy(letting_through({site.port()}));
  td::test::LoopbackSocket socket(proxy.port());
  ASSERT_TRUE(socket.send_all(upload_head(host_of(proxy), 40ull * 1024 * 1024)));
  const auto refused = reply_within(socket, std::chrono::seconds(20));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"request body too large","ok":false})");
  EXPECT_EQ(site.began(), 0);

  ProxyUnderTest small(fetching_under({.proxy_body_limit = 1024 * 1024, .fixture_ports = {site.port()}}));
  const std::string body = bytes_of(3 * 1024 * 1024);
  std::size_t sent = 0;
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = small.url("/upload");
  request.headers = {{"Host", host_of(small)}};
  request.read_body = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    const std::size_t n = std::min(size, body.size() - sent);
    std::memcpy(buffer, body.data() + sent, n);
    sent += n;
    return n;
  };
  const auto cut = td::test::fetch_ok(request);
  EXPECT_EQ(cut.status, 413);
  EXPECT_TRUE(site.whole().empty());
  EXPECT_LE(site.received(), 1024u * 1024u);
}

// A caller takes its turn before its body is read: with no turn to be had, the answer is the full
// queue's 503 while the body has not even been sent.
TEST_F(WebviewProxyBodies, TheTurnComesBeforeTheBody) {
  std::optional<td::test::ScriptedUpstream> silent(std::in_place, "", /*keep_open=*/true);
  td::proxy::RouterOptions options = fetching_under(
      {.running = 1, .waiting = 0, .proxy_limit = std::chrono::seconds(60), .fixture_ports = {silent->port(), site.port()}});
  const std::shared_ptr<td::net::CallerFetches> fetches = options.caller_fetches;
  ProxyUnderTest proxy(std::move(options));
  const std::string silent_host =
      td::proxy::wvp_label("http://127.0.0.1:" + std::to_string(silent->port())) + ".wvp.localhost:" + std::to_string(proxy.port());
  td::test::LoopbackSocket hanging(proxy.port());
  ASSERT_TRUE(hanging.send_all("GET /hang HTTP/1.1\r\nHost: " + silent_host + "\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return fetches->turns_held() == 1; }));

  td::test::LoopbackSocket waiting(proxy.port());
  ASSERT_TRUE(waiting.send_all(upload_head(host_of(proxy), 8ull * 1024 * 1024)));
  const auto full = reply_within(waiting, std::chrono::seconds(20));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Tessaren's Web View proxy could not reach " + site.origin() + "/upload: too many fetches at once");
  EXPECT_EQ(site.began(), 0);
  // The silent site goes away: the hanging fetch ends, and its turn with it, while the proxy is there.
  silent.reset();
  EXPECT_TRUE(eventually([&] { return fetches->turns_held() == 0; }));
}

// A site that answers before it takes the body (a refusal) has its answer passed on at once, the
// rest of the body left unread; a caller whose body stops coming gets the proxy's 502 once the
// exchange's time is up.
TEST_F(WebviewProxyBodies, AnEarlyRefusalComesBackAndAStalledBodyRunsIntoTheLimit) {
  td::test::ScriptedUpstream refusing("HTTP/1.1 401 Unauthorized\r\ncontent-length: 4\r\n\r\nnope", /*keep_open=*/true);
  ProxyUnderTest proxy(fetching_under(
      {.proxy_limit = std::chrono::milliseconds(1500), .fixture_ports = {refusing.port(), site.port()}}));
  const std::string refusing_host = td::proxy::wvp_label("http://127.0.0.1:" + std::to_string(refusing.port())) +
                                    ".wvp.localhost:" + std::to_string(proxy.port());
  td::test::LoopbackSocket early(proxy.port());
  ASSERT_TRUE(early.send_all(upload_head(refusing_host, 8ull * 1024 * 1024) + bytes_of(64 * 1024)));
  const auto refused = reply_within(early, std::chrono::seconds(20));
  EXPECT_EQ(refused.status, 401) << refused.head;
  EXPECT_THAT(refused.body, HasSubstr("\r\nnope\r\n"));  // chunked, as relayed

  td::test::LoopbackSocket stalled(proxy.port());
  ASSERT_TRUE(stalled.send_all(upload_head(host_of(proxy), 8ull * 1024 * 1024) + bytes_of(64 * 1024)));
  const auto late = reply_within(stalled, std::chrono::seconds(20));
  EXPECT_EQ(late.status, 502) << late.head;
  EXPECT_EQ(late.body, "could not read the request body: the request body did not come within the time limit");
  EXPECT_TRUE(site.whole().empty());
}

// Web-view bodies stream through and hold none of the server's turns for large bodies: with more of
// them half sent than there are such turns, a large body of another route is still read at once.
TEST_F(WebviewProxyBodies, HalfSentBodiesLeaveTheLargeBodyTurnsFree) {
  ProxyUnderTest proxy(letting_through({site.port()}));
  constexpr std::uint64_t kLength = 8ull * 1024 * 1024;
  const std::string first_part = bytes_of(2 * 1024 * 1024);
  std::vector<std::unique_ptr<td::test::LoopbackSocket>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::make_unique<td::test::LoopbackSocket>(proxy.port()));
    ASSERT_TRUE(uploads.back()->send_all(upload_head(host_of(proxy), kLength) + first_part));
  }
  ASSERT_TRUE(eventually([&] { return site.received() == 4 * first_part.size(); })) << site.received();

  const auto other = td::test::raw_call(proxy.port(), "POST", "/api/webview-origins",
                                        "{\"pad\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}");
  EXPECT_EQ(other.status, 400) << other.head;

  const std::string rest = bytes_of(kLength).substr(first_part.size());
  for (auto& upload : uploads) {
    ASSERT_TRUE(upload->send_all(rest));
    const auto done = reply_within(*upload, std::chrono::seconds(30));
    EXPECT_EQ(done.status, 200);
    EXPECT_THAT(done.body, HasSubstr("\r\n" + std::to_string(kLength) + "\r\n"));  // chunked, as relayed
  }
  EXPECT_EQ(site.whole().size(), 4u);
}

// Targets no page may have the proxy fetch, whatever it names: each answer is the proxy's refusal,
// and the listener behind the target, where there is one, never hears of it.
TEST_F(WebviewProxyTargets, OwnLoopbackPrivateAndLinkLocalAreRefused) {
  std::atomic<int> reached{0};
  td::test::TestServer other([&](td::net::Request) -> asio::awaitable<td::net::HandlerResult> {
    ++reached;
    co_return td::net::Response::text(200, "reached");
  });
  td::test::TestServer allowed([](td::net::Request) -> asio::awaitable<td::net::HandlerResult> {
    co_return td::net::Response::text(200, "public page");
  });
  ProxyUnderTest proxy(letting_through({allowed.port()}));
  const auto ports = td::base::get_runtime_ports();
  const std::string port = std::to_string(other.port());
  struct Case {
    std::string origin;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(ports.control), "one of Tessaren's own services"},
      {"http://127.0.0.1:" + std::to_string(proxy.port()), "one of Tessaren's own services"},
      {"http://127.0.0.1:" + std::to_string(ports.code_server), "one of Tessaren's own services"},
      {"http://127.0.0.1:8770", "one of Tessaren's own services"},
      {"http://127.0.0.1:47080", "one of Tessaren's own services"},
      {"http://localhost:" + std::to_string(ports.control), "one of Tessaren's own services"},
      {"http://127.0.0.1:" + port, "is a loopback address"},
      {"http://127.1:" + port, "is a loopback address"},
      {"http://0x7f000001:" + port, "is a loopback address"},
      {"http://2130706433:" + port, "is a loopback address"},
      {"http://127.0.0.2:" + port, "is a loopback address"},
      {"http://[::1]:" + port, "is a loopback address"},
      {"http://[::ffff:127.0.0.1]:" + port, "is a loopback address"},
      {"http://localhost:" + port, "is a loopback address"},
      {"http://LOCALHOST:" + port, "is a loopback address"},
      {"http://app.localhost:" + port, "is a loopback address"},
      {"http://0.0.0.0:" + port, "is an unspecified address"},
      {"https://127.0.0.1:" + port, "is a loopback address"},
      // Also the fixture's own port on another loopback address than the one let through.
      {"http://127.0.0.2:" + std::to_string(allowed.port()), "is a loopback address"},
      {"http://10.9.9.9", "is a private address"},
      {"http://172.16.0.1:8080", "is a private address"},
      {"http://172.31.255.254", "is a private address"},
      {"http://192.168.1.1", "is a private address"},
      {"http://[::ffff:10.0.0.1]", "is a private address"},
      {"http://169.254.169.254", "is a link-local address"},
      {"http://[fe80::1]", "is a link-local address"},
      {"http://[fd00::1]", "is a unique-local address"},
  };
  for (const Case& c : cases) {
    td::net::HttpRequest request;
    request.url = proxy.url("/latest/meta-data?x=1");
    request.headers = {{"Host", td::proxy::wvp_label(c.origin) + ".wvp.localhost:" + std::to_string(proxy.port())}};
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, 502) << c.origin;
    EXPECT_THAT(answer.body, StartsWith("Tessaren's Web View proxy could not reach " + c.origin +
                                        "/latest/meta-data?x=1: address not allowed: "))
        << c.origin;
    EXPECT_THAT(answer.body, HasSubstr(c.reason)) << c.origin;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("reached"))) << c.origin;
  }
  EXPECT_EQ(reached.load(), 0);

  // The one let through, standing for a public site, is fetched.
  const std::string public_origin = "http://127.0.0.1:" + std::to_string(allowed.port());
  td::net::HttpRequest request;
  request.url = proxy.url("/");
  request.headers = {{"Host", td::proxy::wvp_label(public_origin) + ".wvp.localhost:" + std::to_string(proxy.port())}};
  const auto fetched = td::test::fetch_ok(request);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "public page");
}

// A name that pointed at an allowed site a moment ago and now points at a private or loopback
// address: the check is on the address each exchange actually connects to, so the page that
// loaded through the name reads nothing more through it.
TEST_F(WebviewProxyTargets, ARebindingNameIsRefusedOnceItPointsInside) {
  if (!td::test::StandInDns::resolver_is_ours()) {
    GTEST_SKIP() << "needs a resolver of its own (tests/support/own-resolver.sh, as root)";
  }
  td::test::StandInDns dns("rebind.example");
  ASSERT_TRUE(dns.listening());
  std::atomic<int> hits{0};
  td::test::TestServer site([&](td::net::Request) -> asio::awaitable<td::net::HandlerResult> {
    ++hits;
    co_return td::net::Response::text(200, "PUBLIC-PAGE");
  }, td::test::open_upstream());
  ProxyUnderTest proxy(letting_through({site.port()}));
  const std::string origin = "http://rebind.example:" + std::to_string(site.port());
  auto fetch_secret = [&] {
    td::net::HttpRequest request;
    request.url = proxy.url("/secret");
    request.headers = {{"Host", td::proxy::wvp_label(origin) + ".wvp.localhost:" + std::to_string(proxy.port())}};
    return td::test::fetch_ok(request);
  };
  dns.answer("127.0.0.1");
  const auto first = fetch_secret();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "PUBLIC-PAGE");
  EXPECT_EQ(hits.load(), 1);
  for (const std::string inside : {"10.9.9.9", "127.0.0.2", "192.168.0.7", "169.254.169.254"}) {
    dns.answer(inside);
    const auto again = fetch_secret();
    EXPECT_EQ(again.status, 502) << inside;
    EXPECT_THAT(again.body, HasSubstr("address not allowed: " + inside + " is a")) << inside;
  }
  EXPECT_EQ(hits.load(), 1);
  EXPECT_GT(dns.questions(), 0);
}

}  // namespace
