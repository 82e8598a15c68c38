// URLs as libcurl reads them: the parts the request would use, loopback hosts, and the rule for
// addresses that carry a session or decide what we install.

#include <gtest/gtest.h>

#include "net/url_parts.h"

namespace td::net {
namespace {

// Scheme and host come back in lower case, an IPv6 host keeps its brackets, and a URL without a
// port gets 443 for https or 80 for http.
TEST(UrlParts, PortsAreTheWrittenOnesOrTheSchemesDefault) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"https://example.com/a?b", "https", "example.com", 443},
                        Case{"HTTP://LOCALHOST:47084/health", "http", "localhost", 47084},
                        Case{"http://[::1]:8080/", "http", "[::1]", 8080},
                        Case{"http://127.0.0.1/", "http", "127.0.0.1", 80}}) {
    const auto parts = parse_url(c.url);
    // Stops the test on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url(""));
}

TEST(UrlParts, OnlyHttpsOrAllowedLoopbackHttpPasses) {
  struct Case {
    const char* url;
    bool allow_loopback_http;
    bool passes;
  };
  for (const Case& c : {Case{"https://cloud.example/api", false, true},
                        Case{"http://cloud.example/api", true, false},
                        Case{"http://127.0.0.1:9000/api", false, false},
                        Case{"http://127.0.0.1:9000/api", true, true},
                        Case{"http://127.1.2.3/", true, true},
                        Case{"http://[::1]:9000/", true, true},
                        Case{"http://127.0.0.1.example.com/", true, false},
                        Case{"ftp://127.0.0.1/", true, false},
                        Case{"nonsense", true, false}}) {
    EXPECT_EQ(https_or_allowed_loopback_http(c.url, c.allow_loopback_http), c.passes) << c.url;
  }
}

}  // namespace
}  // namespace td::net
