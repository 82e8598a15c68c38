#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/port_config.h"
#include "net/http_message.h"
#include "net/origins.h"
#include "net/request_guard.h"
#include "loopback_test_support.h"
#include "other_account_listener.h"

namespace {

using td::net::host_is_local;
using td::net::origin_is_ours;

TEST(RequestGuard, HostIsLocalTable) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost:1", true},       {"127.0.0.1", true},         {"::1:47084", true},      {"[::1]:47084", true},
      {"localhost", true},         {"localhost:47084", true},   {"[::1]", false},         {"LOCALHOST:47084", false},
      {"172.20.0.1:47084", false}, {"example.com:47084", false}, {"evil.example", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_is_local(c.host), c.local) << c.host;
}

TEST(RequestGuard, OriginIsOursTable) {
  // Our pages: the shell page's custom-scheme origin, and loopback pages on our own ports (the
  // editor, the control API). A page on any other loopback port may belong to another local
  // user; the reverse proxy's names serve what it relays, not pages of ours.
  const td::net::OwnPorts ports{.code_server = 7380, .proxy = 47083, .control = 47084, .development_server = false};
  struct Case {
    const char* origin;
    bool ours;
  } cases[] = {
      {"tessaren-app://localhost", true},
      {"http://127.0.0.1:47084", true},
      {"http://localhost:47084", true},
      {"http://127.0.0.1:7380", true},
      {"http://localhost:7380", true},
      // The proxy's own origin (its "/proxy/<port>/" paths, the cloud's answers) and its port
      // hosts: another server's pages under our name.
      {"http://127.0.0.1:47083", false},
      {"http://localhost:47083", false},
      {"http://8080.localhost:47083", false},
      {"http://3000.localhost:47083", false},
      // Loopback pages on ports that are not ours.
      {"http://localhost:5555", false},
      {"http://localhost:5173", false},
      {"http://evil.localhost:9999", false},
      {"http://127.0.0.1", false},
      {"http://localhost", false},
      {"http://127.0.0.1:47085", false},  // the debugging port serves no pages of ours
      {"http://localhost:1420", false},   // the development file server, outside a development build
      {"http://127.0.0.1:0", false},
      // Port hosts are the proxy's only, and name a port.
      {"http://8080.localhost:47084", false},
      {"http://8080.localhost:7380", false},
      {"http://evil.localhost:47083", false},
      {"http://0.localhost:47083", false},
      {"http://70000.localhost:47083", false},
      {"http://abc.wvp.localhost:47083", false},
      {"http://.localhost:47083", false},
      // The shell page host over http(s) is someone's server on port 80 or 443 here.
      {"http://tessaren-app.localhost", false},
      {"https://tessaren-app.localhost", false},
      // Not an origin of ours in any spelling.
      {"https://localhost:47084", false},
      {"http://localhost:47084/", false},
      {"http://localhost:047084", false},
      {"http://localhost:47084x", false},
      {"http://LOCALHOST:47084", false},
      {"http://localhost.example.com:47084", false},
      {"http://[::1]:47084", false},
      {"null", false},
      {"", false},
      {"https://evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_is_ours(c.origin, ports), c.ours) << c.origin;

  td::net::OwnPorts development = ports;
  development.development_server = true;
  EXPECT_TRUE(origin_is_ours("http://localhost:1420", development));
  EXPECT_TRUE(origin_is_ours("http://127.0.0.1:1420", development));
  EXPECT_FALSE(origin_is_ours("http://1420.localhost:47084", development));
}

TEST(RequestGuard, OwnPortsAreThePublishedSet) {
  td::base::PortConfig published;
  published.code_server = 7391;
  published.proxy = 47093;
  published.control = 47094;
  td::base::set_runtime_ports(published);
  const td::net::OwnPorts ports = td::net::own_ports();
  EXPECT_EQ(ports.code_server, 7391);
  EXPECT_EQ(ports.proxy, 47093);
  EXPECT_EQ(ports.control, 47094);
  EXPECT_EQ(ports.development_server, td::net::kDevelopmentBuild);
}

// The process-wide rule trusts a loopback origin of one of our ports only while this process holds
// that name on the port: until our server listens there, whoever else listens serves its pages.
// The published set as a test found it, put back when the test ends.
struct RestorePorts {
  td::base::PortConfig ports = td::base::get_runtime_ports();
  ~RestorePorts() { td::base::set_runtime_ports(ports); }
};

TEST(RequestGuard, AnOriginOfOurPortsIsOursOnlyWhileThisProcessHoldsIt) {
  const RestorePorts restore;
  td::test::OwnLoopbackPort control;
  td::test::OwnLoopbackPort editor;
  ASSERT_NE(control.port(), 0);
  ASSERT_NE(editor.port(), 0);
  td::base::PortConfig published;
  published.code_server = editor.port();
  published.control = control.port();
  published.proxy = 47093;
  td::base::set_runtime_ports(published);
  const auto origin = [](const char* host, std::uint16_t port) { return fmt::format("http://{}:{}", host, port); };
  struct Case {
    std::string origin;
    bool ours;
  };
  for (const Case& c : std::vector<Case>{
           {origin("127.0.0.1", control.port()), true},
           {origin("localhost", control.port()), true},
           {origin("localhost", editor.port()), true},
           {origin("127.0.0.1", editor.port()), true},
           {"tessaren-app://localhost", true},
           // The pure rule's refusals stay.
           {"http://5000.localhost:47093", false},
           {origin("localhost", 47093), false},
           {fmt::format("http://[::1]:{}", control.port()), false},
       }) {
    EXPECT_EQ(origin_is_ours(c.origin), c.ours) << c.origin;
    // The two-argument form judges the ports alone.
    EXPECT_EQ(origin_is_ours(c.origin, td::net::own_ports()), c.ours) << c.origin;
  }
  // The editor's front not listening (yet, or any more): its origin is nobody's we trust.
  const std::uint16_t gone = editor.port();
  editor.release();
  EXPECT_FALSE(origin_is_ours(origin("localhost", gone)));
  EXPECT_FALSE(origin_is_ours(origin("127.0.0.1", gone)));
  EXPECT_TRUE(origin_is_ours(origin("localhost", gone), td::net::own_ports()));
  EXPECT_TRUE(origin_is_ours(origin("localhost", control.port())));
}

// Another account on [::1] of the control port: our server cannot hold the port, and its origin
// is not trusted under either name.
TEST(RequestGuard, AnOriginWhoseOtherFamilyAnotherAccountHoldsIsNotOurs) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  const RestorePorts restore;
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 65534,
                                        td::test::ListenAt{.v6 = true});
  ASSERT_NE(theirs.port(), 0);
  td::base::PortConfig published;
  published.control = theirs.port();
  td::base::set_runtime_ports(published);
  boost::asio::io_context io;
  EXPECT_FALSE(td::net::bind_loopback(io.get_executor(), theirs.port()));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const std::string origin = fmt::format("http://{}:{}", host, theirs.port());
    EXPECT_FALSE(origin_is_ours(origin)) << origin;
    EXPECT_TRUE(origin_is_ours(origin, td::net::own_ports())) << origin;
  }
}

// Who started a request without an Origin, as its fetch metadata tells; and which of them is a
// top-level document load.
TEST(RequestGuard, FetchMetadataTellsWhoStartedARequest) {
  using td::net::RequestStarter;
  struct Case {
    td::net::Headers headers;
    RequestStarter starter;
    bool top_level_document;
  } cases[] = {
      {{}, RequestStarter::not_a_browser, false},
      {{{"Accept", "*/*"}}, RequestStarter::not_a_browser, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, RequestStarter::own_origin, false},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       RequestStarter::none, true},
      {{{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}},
       RequestStarter::none, true},
      // A frame, an image, a fetch: not a top-level document.
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       RequestStarter::none, false},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, RequestStarter::none,
       false},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Dest", "document"}}, RequestStarter::none, false},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Dest", "image"}},
       RequestStarter::none, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       RequestStarter::other_site, true},
      {{{"Sec-Fetch-Site", "same-site"}}, RequestStarter::other_site, false},
      // A browser request without the value, with an unknown one, or with two, is nobody's of ours.
      {{{"Sec-Fetch-Mode", "no-cors"}}, RequestStarter::other_site, false},
      {{{"Upgrade-Insecure-Requests", "1"}}, RequestStarter::other_site, false},
      {{{"Sec-Fetch-Site", "None"}}, RequestStarter::other_site, false},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, RequestStarter::other_site, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, RequestStarter::other_site, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    td::net::Request request;
    request.method = "GET";
    request.headers = c.headers;
    EXPECT_EQ(td::net::request_starter(request), c.starter) << "case " << n;
    EXPECT_EQ(td::net::is_top_level_document(request), c.top_level_document) << "case " << n;
    ++n;
  }
}

TEST(RequestGuard, NatHostCountsAsLocalWhileSet) {
  EXPECT_FALSE(host_is_local("172.20.0.1:47084"));
  td::net::set_nat_host("172.20.0.1");
  EXPECT_TRUE(host_is_local("172.20.0.1:47084"));
  td::net::set_nat_host(std::nullopt);
  EXPECT_FALSE(host_is_local("172.20.0.1:47084"));
}

TEST(RequestGuard, ForbiddenBodyHasHintErrorOkInOrder) {
  td::net::Response r = td::net::forbidden_control(td::net::kNonLocalHostRefusal);
  EXPECT_EQ(r.status, 403u);
  ASSERT_EQ(r.headers.fields().size(), 1u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  const std::string expected =
      "{\"_hint\":\"Tessaren's control API only answers Tessaren's own UI and local (no-Origin) callers. A "
      "cross-origin browser request was refused to protect your session.\",\"error\":\"request refused: "
      "non-local Host header (DNS-rebinding guard)\",\"ok\":false}";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(td::net::workspace_host_url(8080), "http://127.0.0.1:8080");
}

TEST(RequestGuard, UnreadableHeadersAreRefusedNotIgnored) {
  auto refusal_of = [](const char* name, const char* value) {
    td::net::Request request;
    request.headers.add(name, value);
    auto refusal = td::net::check_request_headers(request);
    return refusal ? refusal->body : std::string();
  };
  EXPECT_NE(refusal_of("Host", "localh\xc3\xb6st:1").find("DNS-rebinding"), std::string::npos);
  EXPECT_NE(refusal_of("Origin", "http://localhost\x01").find("cross-origin"), std::string::npos);
  EXPECT_NE(refusal_of("Origin", "null").find("cross-origin"), std::string::npos);
  EXPECT_EQ(refusal_of("Host", "127.0.0.1:5\t"), "");  // a tab is readable
  EXPECT_EQ(refusal_of("Origin", "tessaren-app://localhost"), "");

  // The Host guard runs first.
  td::net::Request both;
  both.headers.add("Origin", "tessaren-app://localhost");
  both.headers.add("Host", "evil.example:47084");
  EXPECT_NE(td::net::check_request_headers(both)->body.find("DNS-rebinding"), std::string::npos);
}

TEST(RequestGuard, CorsRuleEchoesOrRemoves) {
  td::net::Response r;
  r.headers.add("access-control-allow-origin", "*");
  r.headers.add("Access-Control-Allow-Origin", "x");
  td::net::apply_cors_origin(r, std::string("tessaren-app://localhost"));
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 1u);
  EXPECT_EQ(r.headers.get("access-control-allow-origin"), "tessaren-app://localhost");
  td::net::apply_cors_origin(r, std::nullopt);
  EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
}

TEST(RequestMessage, PathAndQuery) {
  td::net::Request r;
  r.target = "/a/b?x=1&y=%20?z";
  EXPECT_EQ(r.path(), "/a/b");
  EXPECT_EQ(r.query(), "x=1&y=%20?z");
  r.target = "?q";
  EXPECT_EQ(r.path(), "/");
  EXPECT_EQ(r.query(), "q");
  r.target = "http://localhost:1/p?q=1";
  EXPECT_EQ(r.path(), "/p");
  r.target = "/plain";
  EXPECT_EQ(r.query(), "");
}

}  // namespace
