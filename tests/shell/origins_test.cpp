/*
 * Checks how an origin is taken from a URL, which origins count as the shell's own pages, and how
 * app_url builds addresses on the app scheme.
 */
#include <gtest/gtest.h>

#include "shell/origins.h"

namespace td::shell {
namespace {

// Scheme and host are lowercased, user info, path and query dropped, and a port left out when it
// is the scheme's default, so https with :443 loses it while :47084 stays. No origin comes from a
// URL without a host, a scheme that starts with a digit or a port with letters.
TEST(Origins, OriginOfUrlsAndOriginTexts) {
  const struct {
    const char* url;
    const char* origin;  // nullptr: none
  } cases[] = {
      {"tessaren-app://localhost/first-run?x=1", "tessaren-app://localhost"},
      {"tessaren-app://localhost", "tessaren-app://localhost"},
      {"TESSAREN-APP://LocalHost/", "tessaren-app://localhost"},
      {"http://127.0.0.1:47084/health", "http://127.0.0.1:47084"},
      {"http://localhost:80/", "http://localhost"},
      {"https://user:pw@Example.com:443/x", "https://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://tessaren-app.localhost", "http://tessaren-app.localhost"},
      {"about:blank", nullptr},
      {"data:text/html,x", nullptr},
      {"http:///nohost", nullptr},
      {"1http://x", nullptr},
      {"http://x:12ab/", nullptr},
  };
  for (const auto& c : cases) {
    const auto origin = origin_of(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin) << c.url;
      EXPECT_EQ(*origin, c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin) << c.url;
    }
  }
}

TEST(Origins, OnlyTheThreeShellPageOriginsCount) {
  for (auto origin : kShellPageOrigins) EXPECT_TRUE(is_shell_page_origin(origin)) << origin;
  EXPECT_TRUE(is_shell_page_origin("tessaren-app://localhost/settings-window"));
  // The origin must match as a whole: a host that merely begins with ours does not count, nor does
  // an added port.
  EXPECT_FALSE(is_shell_page_origin("tessaren-app://localhost.attacker.example/"));
  EXPECT_FALSE(is_shell_page_origin("http://tessaren-app.localhost.attacker.example/"));
  EXPECT_FALSE(is_shell_page_origin("http://tessaren-app.localhost:8080/"));
  EXPECT_FALSE(is_shell_page_origin("tessaren://localhost/"));
  EXPECT_FALSE(is_shell_page_origin("http://localhost:1420"));
  EXPECT_FALSE(is_shell_page_origin("null"));
  EXPECT_EQ(app_url("/first-run"), "tessaren-app://localhost/first-run");
  // A missing leading slash is added.
  EXPECT_EQ(app_url("x"), "tessaren-app://localhost/x");
}

}  // namespace
}  // namespace td::shell
