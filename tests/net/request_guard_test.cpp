#include <gtest/gtest.h>

#include "net/http_message.h"
#include "net/request_guard.h"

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
  struct Case {
    const char* origin;
    bool ours;
  } cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1", true},
      {"http://abc.localhost:8080", true},
      {"http://.localhost", true},
      {"tessaren-app://localhost", true},
      {"http://tessaren-app.localhost", true},
      {"https://tessaren-app.localhost", true},
      {"http://abc.wvp.localhost:47083", false},
      {"https://localhost", false},
      {"http://localhost.example.com", false},
      {"http://[::1]:47084", false},
      {"null", false},
      {"https://evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_is_ours(c.origin), c.ours) << c.origin;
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
