// The embedding check, the web-view proxy and the wiki redirect over loopback, against a page
// server of fixtures (framing headers, redirects to file:, a huge page, a slow one).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "control/dispatch_harness.h"
#include "control_ui/embed_check.h"
#include "net/fetch_turns.h"
#include "control_ui/ui_routes.h"
#include "windows/wiki_link_standin.h"
#include "workspace/network/wiki_service.h"

namespace {

using nlohmann::json;
using td::test::DispatchHarness;
using td::test::test_dir;

// The fixture page server on a free port, ready once it printed so.
class PageServer {
 public:
  PageServer() : port_(td::test::free_port()) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const std::string port = std::to_string(port_);
      ::execlp("python3", "python3", TD_SOURCE_DIR "/tests/fixtures/control_ui/embed_server.py", port.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[16] = {};
    EXPECT_GT(::read(out[0], buffer, sizeof buffer - 1), 0);
    ::close(out[0]);
  }
  ~PageServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class Embed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_dir();
    harness_ = new DispatchHarness();
    pages_ = new PageServer();
    // The fixture server is on loopback, which the program never fetches from: its port alone is
    // let through, for this suite. Never destroyed: a route's fetch may outlive the suite.
    fetches_ = new td::net::CallerFetches(td::base::system_clock(), {.fixture_ports = {pages_->port()}});
    routes_ = new td::control::ui::EmbedRoutes{.fetches = *fetches_};
    td::control::ui::install_embed_routes(*routes_);
  }
  static void TearDownTestSuite() {
    delete pages_;
    delete harness_;
  }
  // The routes fetch under other limits for a test's length.
  class FetchingUnder {
   public:
    explicit FetchingUnder(td::net::CallerFetches& fetches) : routes{.fetches = fetches} {
      td::control::ui::install_embed_routes(routes);
    }
    ~FetchingUnder() { td::control::ui::install_embed_routes(*routes_); }
    FetchingUnder(const FetchingUnder&) = delete;
    FetchingUnder& operator=(const FetchingUnder&) = delete;

   private:
    td::control::ui::EmbedRoutes routes;
  };
  // A GET of the control server with an Origin header (none when empty).
  static td::test::Reply get_from(std::string_view target, const std::string& origin) {
    td::net::HttpRequest request;
    request.url = harness_->url(target);
    request.follow_redirects = false;
    if (!origin.empty()) request.headers.add("Origin", origin);
    auto answer = td::net::fetch(request);
    EXPECT_TRUE(answer.has_value()) << target;
    if (!answer) return {};
    return {answer->status, answer->headers, answer->body};
  }
  static std::string proxy(std::string_view url) { return "/webview-proxy?url=" + encoded(url); }
  static json check(std::string_view page_url) {
    return harness_->get("/webview-can-embed?url=" + encoded(page_url)).json();
  }
  static std::string page(std::string_view query) { return pages_->url("/page?" + std::string(query)); }

  static DispatchHarness* harness_;
  static PageServer* pages_;
  static td::net::CallerFetches* fetches_;
  // What the routes answer with, for the suite; never destroyed either.
  static td::control::ui::EmbedRoutes* routes_;
};
DispatchHarness* Embed::harness_ = nullptr;
PageServer* Embed::pages_ = nullptr;
td::net::CallerFetches* Embed::fetches_ = nullptr;
td::control::ui::EmbedRoutes* Embed::routes_ = nullptr;

TEST_F(Embed, JudgesFramingHeadersAndReadsTheTitle) {
  struct Case {
    std::string query;
    bool embeddable;
    std::string reason;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"type=text/html&body=" + encoded("<TITLE> A &amp; B\n C </TITLE>"), true, "ok", "A & B C"},
      {"h=" + encoded("X-Frame-Options:SAMEORIGIN") + "&type=text/html", false, "x-frame-options: sameorigin", ""},
      {"h=" + encoded("Content-Security-Policy:default-src 'self'; frame-ancestors 'none'"), false,
       "csp frame-ancestors", ""},
      {"h=" + encoded("Content-Security-Policy:frame-ancestors *"), false, "csp frame-ancestors", ""},
      {"h=" + encoded("Content-Security-Policy:frame-ancestors * tessaren-app:"), true, "ok", ""},
      // The control server's own pages let the shell's page frame them.
      {"h=" + encoded("Content-Security-Policy:frame-ancestors 'self' tessaren-app://localhost"), true, "ok", ""},
      {"h=" + encoded("Content-Security-Policy:frame-ancestors 'self' https://tessaren-app.example"), false,
       "csp frame-ancestors", ""},
      {"h=" + encoded("Content-Security-Policy:frame-ancestors 'self'") + "&h=" + encoded("X-Frame-Options:DENY"),
       false, "x-frame-options: deny", ""},
      // Only the body of HTML (or of an answer of no type) is read.
      {"type=image/png&body=" + encoded("<title>no</title>"), true, "ok", ""},
      {"status=404&body=" + encoded("<title>Gone</title>"), true, "ok", "Gone"},
  };
  for (const auto& c : cases) {
    const json answer = check(page(c.query));
    EXPECT_EQ(answer["embeddable"], c.embeddable) << c.query << " " << answer.dump();
    EXPECT_EQ(answer["reason"], c.reason) << c.query;
    EXPECT_EQ(answer["title"], c.title) << c.query;
    // Refused here, on an http address of this computer: the proxy may show it.
    EXPECT_EQ(answer["proxy_ok"], !c.embeddable) << c.query;
  }
}

TEST_F(Embed, AddressesItCannotJudge) {
  for (const std::string url : {"", "ftp://example.com/", "HTTP://example.com/", "file:///etc/passwd"}) {
    EXPECT_EQ(harness_->get("/webview-can-embed?url=" + encoded(url)).json(),
              (json{{"embeddable", true}, {"reason", "not-http"}}))
        << url;
    EXPECT_EQ(harness_->get("/webview-proxy?url=" + encoded(url)).status, 400) << url;
  }
  // A redirect to a file: address is not followed.
  const json redirected = check(pages_->url("/redirect?to=" + encoded("file:///etc/passwd")));
  EXPECT_EQ(redirected["embeddable"], true);
  EXPECT_EQ(redirected["reason"].get<std::string>().rfind("check-failed: ", 0), 0u) << redirected.dump();
  EXPECT_EQ(redirected["title"], "");
  EXPECT_FALSE(redirected.contains("proxy_ok"));
  const auto proxied = harness_->get("/webview-proxy?url=" + encoded(pages_->url("/redirect?to=file:///etc/passwd")));
  EXPECT_EQ(proxied.status, 502);
  EXPECT_EQ(proxied.body.rfind("proxy fetch failed: ", 0), 0u) << proxied.body;
  EXPECT_EQ(proxied.body.find("root:"), std::string::npos);
}

TEST_F(Embed, LargeAndSlowPages) {
  // The title search stops after its first 200000 bytes; the rest of a huge page is not read.
  EXPECT_EQ(check(pages_->url("/title-far"))["title"], "");
  EXPECT_EQ(check(pages_->url("/huge?mb=64"))["reason"], "ok");
  const auto huge = harness_->get("/webview-proxy?url=" + encoded(pages_->url("/huge?mb=33")));
  EXPECT_EQ(huge.status, 502);
  EXPECT_EQ(huge.body, "proxy fetch failed: response larger than 33554432 bytes");
  // A page whose body does not come within the check's 6 s cannot be judged; the caller is not
  // kept waiting longer.
  const auto started = std::chrono::steady_clock::now();
  const json slow = check(pages_->url("/slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(slow["embeddable"], true);
  EXPECT_EQ(slow["reason"].get<std::string>().rfind("check-failed: ", 0), 0u) << slow.dump();
  EXPECT_EQ(slow["title"], "");
}

TEST_F(Embed, ProxyPassesBodyAndTypeOnly) {
  const auto html = harness_->get("/webview-proxy?url=" +
                                  encoded(page("status=404&type=text/html;charset=utf-8&h=" +
                                               encoded("X-Frame-Options:DENY") + "&body=hello")));
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body, "hello");
  EXPECT_EQ(html.header("content-type"), "text/html;charset=utf-8");
  EXPECT_EQ(html.header("content-security-policy"), "sandbox");
  EXPECT_EQ(html.header("x-frame-options"), "");
  const auto css = harness_->get("/webview-proxy?url=" + encoded(page("type=text/css&body=a{}")));
  EXPECT_EQ(css.body, "a{}");
  EXPECT_EQ(css.header("content-security-policy"), "sandbox");
  const auto untyped = harness_->get("/webview-proxy?url=" + encoded(page("body=x")));
  EXPECT_EQ(untyped.header("content-type"), "application/octet-stream");
}

// Whatever a fetched answer says it is, its bytes never run as script of the control API's origin:
// a page's SVG, XHTML or XML opened at the proxy's address is sandboxed and read as its own type.
TEST_F(Embed, FetchedBytesAreSandboxedWhateverTheirType) {
  const std::string types[] = {"image/svg+xml",        "IMAGE/SVG+XML; charset=utf-8", "application/xhtml+xml",
                               "text/xml",             "application/xml",              "text/html",
                               "Text/HTML;charset=utf-8", ""};
  for (const std::string& type : types) {
    const std::string query = (type.empty() ? "" : "type=" + encoded(type) + "&") + "body=" +
                              encoded("<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>") +
                              "&h=" + encoded("Content-Security-Policy:script-src *");
    const auto answer = harness_->get(proxy(page(query)));
    EXPECT_EQ(answer.status, 200) << type;
    EXPECT_EQ(answer.header("content-type"), type.empty() ? "application/octet-stream" : type);
    EXPECT_EQ(answer.headers.count("content-security-policy"), 1u) << type;
    EXPECT_EQ(answer.header("content-security-policy"), "sandbox") << type;
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << type;
  }
  // The proxy's own refusals too.
  for (const auto& [target, status] : std::vector<std::pair<std::string, long>>{
           {"/webview-proxy?url=javascript%3Aalert(1)", 400},
           {proxy("http://127.0.0.1:1/"), 502},
           {proxy(pages_->url("/huge?mb=33")), 502}}) {
    const auto answer = harness_->get(target);
    EXPECT_EQ(answer.status, status) << target;
    EXPECT_EQ(answer.header("content-security-policy"), "sandbox") << target;
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << target;
  }
}

// Our own listeners, loopback in any spelling, private networks and redirects to them are never
// fetched, whoever asks: the fetch cannot carry a caller past the control API's own rules.
TEST_F(Embed, OwnAndPrivateAddressesAreNotFetched) {
  const std::string own = std::to_string(harness_->port());
  std::vector<std::string> urls;
  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "0x7f.1", "[::ffff:127.0.0.1]", "0.0.0.0", "[::1]"}) {
    urls.push_back("http://" + host + ":" + own + "/auth-token");
  }
  // The fixture itself may be fetched; where it redirects to may not.
  urls.push_back(pages_->url("/redirect?to=" + encoded("http://127.0.0.1:" + own + "/auth-token")));
  urls.push_back(pages_->url("/redirect?to=" + encoded("http://localhost:" + own + "/health")));
  urls.push_back(pages_->url("/redirect?to=" + encoded("http://10.255.255.1:9/")));
  urls.push_back(pages_->url("/redirect?to=" + encoded("http://169.254.169.254/latest/meta-data/")));
  for (const std::string& url : urls) {
    for (const std::string origin : {"", "tessaren-app://localhost"}) {
      const auto proxied = get_from(proxy(url), origin);
      EXPECT_EQ(proxied.status, 502) << url << " " << origin;
      EXPECT_TRUE(proxied.body.starts_with("proxy fetch failed: address not allowed: ")) << url << ": " << proxied.body;
      EXPECT_EQ(proxied.body.find("token"), std::string::npos) << proxied.body;
    }
    // A page a workspace port serves is not ours: it is refused at the door, before any fetch.
    const auto from_port_host = get_from(proxy(url), "http://3000.localhost:47083");
    EXPECT_EQ(from_port_host.status, 403) << url;
    EXPECT_EQ(from_port_host.body.find("token"), std::string::npos) << from_port_host.body;
    const json checked = check(url);
    EXPECT_TRUE(checked["reason"].get<std::string>().starts_with("check-failed: address not allowed: "))
        << url << ": " << checked.dump();
  }
}

// Only the shell's own pages may read what the proxy fetched; a page a workspace port serves, or
// anything else on the proxy's names, is refused outright, and nobody gets "*".
TEST_F(Embed, OnlyOurPagesReadFetchedBytes) {
  const std::string url = proxy(page("type=text/plain&body=secret"));
  const std::string can_embed = "/webview-can-embed?url=" + encoded(page("type=text/html"));
  for (const std::string& target : {url, can_embed}) {
    EXPECT_EQ(get_from(target, "tessaren-app://localhost").header("access-control-allow-origin"),
              "tessaren-app://localhost")
        << target;
    const auto plain = get_from(target, "");
    EXPECT_EQ(plain.status, 200) << target;
    EXPECT_FALSE(plain.headers.contains("access-control-allow-origin")) << target;
    for (const std::string origin : {"http://3000.localhost:47083", "http://localhost:47083"}) {
      const auto answer = get_from(target, origin);
      EXPECT_EQ(answer.status, 403) << target << " " << origin;
      EXPECT_EQ(answer.body.find("secret"), std::string::npos) << target << " " << origin;
      EXPECT_FALSE(answer.headers.contains("access-control-allow-origin")) << target << " " << origin;
    }
  }
}

// Fetches that hang hold only their own few turns: callers beyond them are answered at once, and
// every other route keeps answering meanwhile.
TEST_F(Embed, HangingFetchesLeaveTheRestFree) {
  td::net::CallerFetches few(td::base::system_clock(), {.running = 2,
                                                     .waiting = 0,
                                                     .proxy_limit = std::chrono::seconds(60),
                                                     .fixture_ports = {pages_->port()}});
  const FetchingUnder under(few);
  std::vector<td::test::Reply> hung(2);
  {
    std::vector<std::jthread> callers;
    for (auto& reply : hung) callers.emplace_back([&reply] { reply = harness_->get(proxy(pages_->url("/hang"))); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (few.turns_held() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(few.turns_held(), 2u);

    const auto extra = harness_->get(proxy(page("body=x")));
    EXPECT_EQ(extra.status, 503);
    EXPECT_EQ(extra.body, "proxy fetch failed: too many fetches at once");
    EXPECT_EQ(check(page("body=x"))["reason"], "check-failed: too many fetches at once");
    EXPECT_EQ(harness_->get("/health").status, 200);

    td::net::HttpRequest release;
    release.url = pages_->url("/release");
    EXPECT_TRUE(td::net::fetch(release).has_value());
  }
  for (const auto& reply : hung) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "released");
  }
}

// The wiki opens signed in through the single-use link the wiki mints for the session (asked for
// with the session in the Authorization header): the session itself is never in the address, and
// the path stays on the wiki's pages.
TEST_F(Embed, WikiRedirectSignsInWithASingleUseLinkAndNeverCarriesTheSession) {
  td::workspace::testing::WikiStandIn wiki(test_dir() / "embed-wiki");
  const std::string base = wiki.base_url();
  // The routes sign in to the stand-in's wiki; the suite's own install puts the maker's back.
  struct SigningInto {
    SigningInto(td::net::CallerFetches& fetches, td::windows::WikiLinkSettings links)
        : routes{.fetches = fetches, .wiki_links = std::move(links)} {
      td::control::ui::install_embed_routes(routes);
    }
    ~SigningInto() { td::control::ui::install_embed_routes(*routes_); }
    td::control::ui::EmbedRoutes routes;
  } links(*fetches_, td::test::wiki_links_of(wiki));
  const auto settings = td::base::config_dir() / "wiki.json";
  std::filesystem::create_directories(settings.parent_path());
  std::ofstream(settings) << json{{"base", base}}.dump();
  ASSERT_EQ(td::workspace::wiki_service().base_url, base);
  const auto session = td::base::dirs_path("tessaren-session.txt");
  std::filesystem::remove(session);

  auto bare = harness_->get("/wiki-proxy");
  EXPECT_EQ(bare.status, 307);
  EXPECT_EQ(bare.header("location"), base + "/");
  EXPECT_EQ(bare.body, "Redirecting to " + base + "/");
  EXPECT_EQ(harness_->get("/wiki-proxyfoo").header("location"), base + "/foo");
  EXPECT_EQ(wiki.requests(), "");  // nothing to sign in with: nothing asked of the wiki

  std::ofstream(session) << "  tok-1 \n";
  wiki.put("/api/auth/browser-session", R"({"url": "https://127.0.0.1/auth/browser-session?code=one-use"})");
  auto signed_in = harness_->get("/wiki-proxy/docs/page?x=1");
  EXPECT_EQ(signed_in.status, 307);
  EXPECT_EQ(signed_in.header("location"), "https://127.0.0.1/auth/browser-session?code=one-use&next=%2Fdocs%2Fpage");
  EXPECT_EQ(signed_in.body, "Redirecting to " + base + "/docs/page");
  EXPECT_NE(wiki.requests().find(R"("authorization": "Bearer tok-1")"), std::string::npos) << wiki.requests();
  // The wiki cannot mint a link: the page opens signed out, and still without the session.
  wiki.put("/api/auth/browser-session.status", "503");
  EXPECT_EQ(harness_->get("/wiki-proxy/docs/page").header("location"), base + "/docs/page");

  // Paths that would leave the wiki's pages, or that its server might read as another one.
  struct Case {
    const char* target;
    const char* location;  // empty: 400 "bad wiki path"
  } cases[] = {
      {"/wiki-proxy/docs/a%20b/", "/docs/a%20b/"},
      {"/wiki-proxy/caf%C3%A9", "/caf%C3%A9"},
      {"/wiki-proxy//evil.example/x", ""},
      {"/wiki-proxy/docs//x", ""},
      {"/wiki-proxy/../admin", ""},
      {"/wiki-proxy/docs/./x", ""},
      {"/wiki-proxy/docs/..", ""},
      {"/wiki-proxy/%2e%2e/admin", ""},
      {"/wiki-proxy/docs%2F..%2Fadmin", ""},
      {"/wiki-proxy/\\evil.example", ""},
      {"/wiki-proxy/docs%5cx", ""},
      {"/wiki-proxy/a%0d%0aSet-Cookie:x", ""},
      {"/wiki-proxy/a%2", ""},
      {"/wiki-proxy/a@evil.example", "/a@evil.example"},
  };
  for (const Case& c : cases) {
    auto reply = harness_->raw_get(c.target);
    if (*c.location) {
      EXPECT_EQ(reply.status, 307) << c.target;
      EXPECT_EQ(reply.header("location"), base + c.location) << c.target;
    } else {
      EXPECT_EQ(reply.status, 400) << c.target;
      EXPECT_EQ(reply.body, "bad wiki path") << c.target;
      EXPECT_EQ(reply.header("location"), "") << c.target;
    }
  }
  std::filesystem::remove(session);
  std::filesystem::remove(settings);
}

TEST(EmbedReaders, FrameAncestors) {
  using td::control::ui::frame_ancestors_directive;
  using td::control::ui::frame_ancestors_restricts;
  EXPECT_EQ(frame_ancestors_directive("default-src 'self';   frame-ancestors 'self' https://a.example"),
            "frame-ancestors 'self' https://a.example");
  EXPECT_EQ(frame_ancestors_directive("default-src 'self'"), std::nullopt);
  EXPECT_TRUE(frame_ancestors_restricts("frame-ancestors 'self' https://a.example"));
  EXPECT_FALSE(frame_ancestors_restricts("frame-ancestors *"));
  EXPECT_FALSE(frame_ancestors_restricts("frame-ancestors"));
}

TEST(EmbedReaders, Titles) {
  using td::control::ui::page_title;
  const std::pair<std::string, std::string> cases[] = {
      {"<title>a &amp;lt; b</title>", "a &lt; b"},
      {"<title>A&#8211;&#x41;&#X42;&#65;</title>", "A\u2013ABA"},
      {"<title>&#xD800; &#x110000; &#12345678901; &unknown;</title>", "&#xD800; &#x110000; &#12345678901; &unknown;"},
      {"<title>&quot;&#39;&apos;&nbsp;&gt;</title>", "\"'' >"},
      {"<title>\n\tone\n\t two  \n</title>", "one two"},
      {"<title>no end", ""},
      {"no title at all", ""},
      {"<TiTlE lang=en>Mixed</tItLe>", "Mixed"},
      {"<TITLE lang=en>Upper</title>", "Upper"},
  };
  for (const auto& [html, title] : cases) EXPECT_EQ(page_title(html), title) << html;
  // 200 characters of two bytes each: the first 120 characters, none split.
  std::string long_title = "<title>";
  for (int i = 0; i < 200; ++i) long_title += "\u00e9";
  long_title += "</title>";
  EXPECT_EQ(page_title(long_title).size(), 240u);
  // The scanned window keeps a character cut at its end whole.
  const std::string text = std::string(td::control::ui::kTitleScanBytes - 1, 'a') + "\u00e9tail";
  EXPECT_EQ(td::control::ui::title_scan_window(text).size(), td::control::ui::kTitleScanBytes + 1);
}

}  // namespace
