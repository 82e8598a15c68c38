// The Claude sign-in from here: the PKCE material and its callback, the tool's authorize URL as
// read from its log, and what the one-shot callback proxy reads and answers.

#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_cli_signin.h"
#include "control/oauth_proxy.h"
#include "net/loopback_test_support.h"
#include "support/test_clock.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kCodePage = "redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback";

bool only_base64url(std::string_view text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

// ---- PKCE ----

TEST(ClaudePkce, ChallengeIsTheBase64urlOfTheVerifiersSha256) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The URL-safe encoding itself is base's (tests/base/base64_test.cpp).
}

TEST(ClaudePkce, FreshMaterialHasItsShapesAndNeverRepeats) {
  std::vector<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto pkce = make_pkce();
    ASSERT_TRUE(pkce.has_value());
    EXPECT_EQ(pkce->verifier.size(), 64u);
    EXPECT_EQ(pkce->challenge.size(), 43u);
    EXPECT_EQ(pkce->state.size(), 32u);
    EXPECT_TRUE(only_base64url(pkce->verifier) && only_base64url(pkce->challenge) && only_base64url(pkce->state));
    EXPECT_EQ(pkce->challenge, pkce_challenge(pkce->verifier));
    for (const auto& earlier : seen) EXPECT_NE(earlier, pkce->verifier);
    seen.push_back(pkce->verifier);
  }
}

TEST(ClaudePkce, AuthorizeUrlEncodesEveryValue) {
  ClaudeOAuthSettings settings;
  settings.client_id = "id with space";
  settings.authorize_url = "https://auth.example/oauth/authorize";
  settings.redirect_uri = "https://auth.example/oauth/code/callback";
  EXPECT_EQ(claude_authorize_url(settings, "ch-_~", "st&=x"),
            "https://auth.example/oauth/authorize?client_id=id%20with%20space&response_type=code&redirect_uri="
            "https%3A%2F%2Fauth.example%2Foauth%2Fcode%2Fcallback&scope=org%3Acreate_api_key%20user%3Aprofile%20user%"
            "3Ainference%20user%3Asessions%3Aclaude_code%20user%3Amcp_servers&code_challenge=ch-_~&code_challenge_"
            "method=S256&state=st%26%3Dx");
  EXPECT_EQ(ClaudeOAuthSettings{}.client_id.size(), 36u);
}

TEST(ClaudePkce, CallbackParametersFollowTheQueryRules) {
  const auto params = callback_parameters("code=a%20b&bare&state=1&state=2&bad=%FF&=empty&x=");
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"code", "a b"}, {"state", "2"}, {"", "empty"}, {"x", ""}}));
}

TEST(ClaudePkce, CallbackComparesTheStateBeforeItTakesThePendingSignInAndLogsNoCode) {
  test::test_dir();  // the private log file
  test::TestClock clock;
  ClaudeCliSignin signin({.clock = clock});  // a fresh one: nothing pending
  EXPECT_EQ(signin.oauth_callback_page("state=s"), "Error: no code in callback");
  EXPECT_EQ(signin.oauth_callback_page("code=c&state=s"), "Error: no pending auth session");

  signin.store_pending_auth({"verifier", "good"});
  EXPECT_EQ(signin.oauth_callback_page("state=good"), "Error: no code in callback");  // the sign-in stays pending
  // A callback of anyone else's (an image of any page) leaves the sign-in waiting for its own.
  for (std::string_view wrong : {"code=x&state=y", "code=x", "code=x&state=", "code=x&state=goo", "code=x&state=good2"}) {
    EXPECT_EQ(signin.oauth_callback_page(wrong), "Error: state mismatch") << wrong;
  }
  EXPECT_NE(signin.oauth_callback_page("code=x&state=good").find("<h1>Authenticated!</h1>"), std::string::npos);
  EXPECT_EQ(signin.oauth_callback_page("code=x&state=good"), "Error: no pending auth session");  // taken once

  signin.store_pending_auth({"verifier", "first"});
  signin.store_pending_auth({"verifier", "second"});  // replaces the first
  EXPECT_EQ(signin.oauth_callback_page("code=secretcode1234567&state=first"), "Error: state mismatch");
  EXPECT_NE(signin.oauth_callback_page("code=secretcode1234567&state=second").find("<h1>Authenticated!</h1>"),
            std::string::npos);
  EXPECT_EQ(signin.oauth_callback_page("code=secretcode1234567&state=second"), "Error: no pending auth session");
  EXPECT_TRUE(test::wait_for_log("[auth] OAuth callback received, code=(17 characters), state matches"));
  EXPECT_EQ(test::log_text().find("secretcode"), std::string::npos);
}

// ---- the tool's authorize URL ----

TEST(ClaudeCliSignin, DerivedUrlTable) {
  const std::string url = fmt::format(
      "https://claude.ai/cai/oauth/authorize?code=true&client_id=c&response_type=code&{}&scope=s&state=abc", kCodePage);
  const std::string rewritten = fmt::format(
      "https://claude.ai/cai/oauth/authorize?code=true&client_id=c&response_type=code&redirect_uri=http%3A%2F%2F"
      "localhost%3A{}%2Fcallback&scope=s&state=abc",
      41234);
  const std::string other_redirect =
      "https://claude.ai/cai/oauth/authorize?redirect_uri=https%3A%2F%2Fexample.com%2Fdone&state=abc";
  struct Case {
    std::string name;
    std::string log;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", "Visit: " + url + "\n", rewritten},
      {"hyperlink", "Use the url below:\r\n\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\\r\n", rewritten},
      {"colours", "\x1b[2m\x1b[0m" + url.substr(0, 40) + "\x1b[1m" + url.substr(40) + "\x1b[0m done", rewritten},
      {"wrapped", url.substr(0, 30) + "\r\n" + url.substr(30) + " ", rewritten},
      {"first of two", "old " + url + " new " + other_redirect, rewritten},
      {"another redirect stays", other_redirect, other_redirect},
      {"another path", "https://claude.ai/login?x=1 https://claude.ai/oauth/authorize?y=2", std::nullopt},
      {"nothing", "Opening browser...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(derived_authorize_url(c.log, 41234), c.want) << c.name;
  EXPECT_TRUE(names_localhost_callback(rewritten));
  EXPECT_FALSE(names_localhost_callback(other_redirect));
}

// ---- what the callback proxy reads and answers ----

TEST(OAuthProxyReading, PortOfRequestAndUrl) {
  struct Case {
    json body;
    std::optional<std::uint16_t> want;
  };
  for (const auto& c : {Case{json::object(), std::nullopt}, Case{json(nullptr), std::nullopt},
                        Case{{{"port", 54545}}, 54545}, Case{{{"port", 0}}, std::nullopt},
                        Case{{{"port", 70000}}, std::nullopt}, Case{{{"port", 65535}}, 65535},
                        Case{{{"port", -5}}, std::nullopt}, Case{{{"port", "54545"}}, std::nullopt},
                        Case{{{"port", 5.0}}, std::nullopt}}) {
    EXPECT_EQ(control::requested_proxy_port(c.body), c.want) << c.body.dump();
  }
  const std::string plain = "https://x/authorize?redirect_uri=http://localhost:54545/callback&state=s";
  const std::string once = "https://x/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=s";
  const std::string twice = "https://x/authorize?redirect_uri=http%253A%252F%252Flocalhost%253A54545%252Fcallback";
  struct UrlCase {
    std::string url;
    std::optional<std::uint16_t> want;
  };
  for (const auto& c : {UrlCase{plain, 54545}, UrlCase{once, 54545}, UrlCase{twice, 54545},
                        UrlCase{"redirect_uri=http://localhost:99999/cb", std::nullopt},
                        UrlCase{"redirect_uri=http://localhost:/cb", std::nullopt},
                        UrlCase{"redirect_uri=http://127.0.0.1:54545/cb", std::nullopt},
                        UrlCase{"https://x/authorize?state=s", std::nullopt},
                        UrlCase{"redirect_uri=http://localhost:0/cb", 0},
                        // Not UTF-8 once decoded: every decoded candidate is empty, the raw URL decides.
                        UrlCase{"%FF&redirect_uri=http://localhost:4000/cb", 4000},
                        UrlCase{"%FF&redirect_uri=http%3A%2F%2Flocalhost%3A4000", std::nullopt}}) {
    EXPECT_EQ(control::port_of_oauth_url(c.url), c.want) << c.url;
  }
}

TEST(OAuthProxyReading, BrowserAnswers) {
  EXPECT_EQ(control::browser_answer(404, "text/plain", "gone"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone");
  EXPECT_EQ(control::browser_answer(299, std::nullopt, ""),
            "HTTP/1.1 299 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // ISO-8859-1 "café" reaches the browser as UTF-8, its length counted in UTF-8 bytes.
  EXPECT_EQ(control::browser_answer(200, "text/html; charset=ISO-8859-1", "caf\xe9"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\ncaf\xc3\xa9");
  // A byte-order mark decides over the header and is dropped; malformed UTF-8 becomes U+FFFD.
  EXPECT_EQ(test::body_of(control::browser_answer(200, "text/html; charset=latin1", "\xEF\xBB\xBFok")),
            "ok");
  EXPECT_EQ(test::body_of(control::browser_answer(200, std::nullopt, "a\xffz")), "a\xEF\xBF\xBDz");
  EXPECT_EQ(test::body_of(control::browser_answer(200, "text/html; charset=no-such", "a\xffz")),
            "a\xEF\xBF\xBDz");
  EXPECT_EQ(control::proxy_error_answer("refused"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 35\r\nConnection: "
            "close\r\n\r\nOAuth callback proxy error: refused");
  for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n", "/callback?code=1"},
           {"GET\r\n", "/"},
           {"GET  /a  HTTP/1.1", "/a"},
           {"", "/"}}) {
    EXPECT_EQ(control::request_target(line), want) << line;
  }
}

}  // namespace
}  // namespace td::ai
