// The cloud mirror and the cloud-service proxy against an HTTPS stand-in that trusts only a
// certificate authority made for the test: session rules, header rules, methods, limits.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "proxy/outward/cloud_forwarders.h"
#include "proxy_test_support.h"
#include "support/cloud_service_standin.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using td::test::ProxyUnderTest;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kCloudForwardersFolder = td::test::test_dir();

// Points the proxy at a local HTTPS service through environment variables. These belong to the
// whole process and are not restored on destruction, so a later test has to set its own values, as
// the offline test does.
class CloudStandIn {
 public:
  CloudStandIn() : service_(td::test::test_dir() / ("cloud-" + std::to_string(td::test::free_port()))) {
    ::setenv("TD_TEST_CA_BUNDLE", service_.ca_file().c_str(), 1);
    ::setenv("TD_FERRIN_HOST", service_.host().c_str(), 1);
    ::setenv("TD_CLOUD_MIRROR_HOST", service_.host().c_str(), 1);
  }
  std::vector<nlohmann::json> requests() const { return service_.requests(); }
  void put_page(const std::string& name, const std::string& html) const { service_.put_page(name, html); }
  // The values of a header in the last request (names compared in lower case).
  std::vector<std::string> last_header(const std::string& name) const {
    // A list rather than one string, so that a test can tell a missing header from an empty one
    // and notice a header sent twice.
    std::vector<std::string> values;
    auto all = requests();
    // Calling back() on an empty list would be undefined behaviour.
    if (all.empty()) return values;
    for (const auto& pair : all.back()["headers"]) {
      // Only the recorded name is put in lower case, so callers must pass theirs in lower case
      // already.
      if (td::test::lowercase(pair[0].get<std::string>()) == name) values.push_back(pair[1]);
    }
    return values;
  }

 private:
  td::testing_support::CloudServiceStandIn service_;
};

// The desktop's cloud session as the cloud sign-in keeps it.
void sign_in(const std::string& content) {
  fs::create_directories(td::base::config_dir());
  // The temporary stream replaces any earlier content and is closed at the end of this statement,
  // so the file is complete before the next request.
  std::ofstream(td::base::config_dir() / "tessaren-session.txt") << content;
}
// Removing a file that does not exist is no error, so a test may call this without having signed
// in.
void sign_out() { fs::remove(td::base::config_dir() / "tessaren-session.txt"); }

class CloudForwarders : public ::testing::Test {
 protected:
  td::net::HttpResponse send(const std::string& method, const std::string& path, td::net::Headers headers = {}) {
    td::net::HttpRequest request;
    request.method = method;
    request.url = proxy.url(path);
    request.headers = std::move(headers);
    return td::test::fetch_ok(request);
  }
  // Must stay declared before proxy: members are built in this order, so the variables are set
  // before the proxy is constructed, and the proxy is destroyed before the service it talks to.
  CloudStandIn cloud;
  // One second for the mirror, so that the slow request in the first test fails soon instead of
  // holding up the run.
  ProxyUnderTest proxy{td::proxy::RouterOptions{.cloud = {.mirror_limit = std::chrono::milliseconds(1000)}}};
};

TEST_F(CloudForwarders, MirrorNeedsASessionAndSendsOnlyItsKey) {
  // The session file outlives a single test, so one left by an earlier test in this process has to
  // go first.
  sign_out();
  const auto signed_out = send("GET", "/api/workspaces/editor/o/r/shared");
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(signed_out.body,
            R"({"error":"No Tessaren session on this desktop; sign in to reach the cloud workspace mirror"})");
  // The refusal is made locally; nothing reaches the cloud without a session.
  EXPECT_TRUE(cloud.requests().empty());

  // The line break at the end of the file must not get into the header; the key expected below is
  // plain "tok".
  sign_in("tok\n");
  const auto answer = send("HEAD", "/api/workspaces/editor/o/r/shared/x?y=1",
                           {{"Cookie", "page=1"}, {"X-Api-Key", "page-key"}, {"Authorization", "Bearer page"},
                            {"Accept-Encoding", "gzip"}, {"X-Custom", "kept"}});
  EXPECT_EQ(answer.status, 200);
  const auto last = cloud.requests().back();
  // The mirror turns the page's HEAD into a GET towards the cloud, while the log line below still
  // names HEAD.
  EXPECT_EQ(last["method"], "GET");
  EXPECT_EQ(last["path"], "/api/workspaces/editor/o/r/shared/x?y=1");
  // Exactly one value: the session's key replaces the page's own instead of being added next to
  // it.
  EXPECT_EQ(cloud.last_header("x-api-key"), std::vector<std::string>{"tok"});
  EXPECT_TRUE(cloud.last_header("cookie").empty());
  EXPECT_TRUE(cloud.last_header("authorization").empty());
  EXPECT_EQ(cloud.last_header("accept-encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(cloud.last_header("x-custom"), std::vector<std::string>{"kept"});
  EXPECT_EQ(cloud.last_header("user-agent"), std::vector<std::string>{"TessarenDesktop/1.0"});
  for (const char* gone : {"set-cookie", "x-frame-options"}) EXPECT_FALSE(answer.headers.contains(gone)) << gone;
  EXPECT_NE(answer.headers.get("access-control-allow-origin"), "https://cloud.example");
  EXPECT_TRUE(td::test::wait_for_log("[proxy] cloud mirror HEAD /api/workspaces/editor/o/r/shared/x?y=1 -> 200"));
  EXPECT_THAT(td::test::log_text(), ::testing::Not(HasSubstr("tok\n")));

  const auto slow = send("GET", "/api/workspaces/editor/o/r/shared/slow");
  EXPECT_EQ(slow.status, 502);
  // Only the start is compared, because the reason that follows depends on how the request failed.
  EXPECT_THAT(slow.body, HasSubstr(R"({"error":"Tessaren Cloud unreachable: )"));
}

// Unlike the mirror, this route sends the session twice, as a bearer token and as a cookie, passes
// HEAD on as HEAD, and lets the service's Set-Cookie through to the page.
TEST_F(CloudForwarders, CloudServiceGetsTheSessionNeverThePageCookie) {
  sign_in("tok\n");
  const auto answer = send("POST", "/v1/things?a=b", {{"Cookie", "page=1"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(cloud.last_header("authorization"), std::vector<std::string>{"Bearer tok"});
  // The page's cookie is replaced, not extended: "page=1" must not appear beside the session.
  EXPECT_EQ(cloud.last_header("cookie"), std::vector<std::string>{"tessaren_session=tok"});
  EXPECT_EQ(cloud.last_header("user-agent"), std::vector<std::string>{"TessarenDesktop/0.1.0"});
  EXPECT_EQ(answer.headers.get("set-cookie"), "a=1");
  EXPECT_FALSE(answer.headers.contains("x-frame-options"));

  (void)send("GET", "/v1/x", {{"Authorization", "Bearer own"}});
  // An Authorization header the page sets itself wins over the session's token, but the cookie
  // still carries the session.
  EXPECT_EQ(cloud.last_header("authorization"), std::vector<std::string>{"Bearer own"});
  EXPECT_EQ(cloud.last_header("cookie"), std::vector<std::string>{"tessaren_session=tok"});

  EXPECT_EQ(send("HEAD", "/v1/x").status, 200);
  EXPECT_EQ(cloud.requests().back()["method"], "HEAD");
  EXPECT_EQ(send("OPTIONS", "/v1/x").status, 204);  // the proxy answers preflights itself

  const auto missing = send("GET", "/missing");
  // An error from the service is relayed with its own status and body, not turned into a 502.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"nope"})");

  sign_out();
  (void)send("GET", "/v1/y", {{"Cookie", "page=1"}});
  // The page's cookie is dropped even when there is no session to put in its place.
  EXPECT_TRUE(cloud.last_header("cookie").empty());
  EXPECT_TRUE(cloud.last_header("authorization").empty());
}

// The cloud's bytes answer on the proxy's own origin: whatever policy the cloud sent, each relayed
// answer is a sandboxed document when opened as one, and the browser reads it as its own type only.
TEST_F(CloudForwarders, RelayedAnswersAreSandboxedAndNotSniffed) {
  sign_in("tok");
  cloud.put_page("page.html", "<!doctype html><title>cloud</title><script>document.title = 'ran'</script>");
  struct Case {
    std::string method, path, type;
  };
  // Covers both routes, HTML and JSON, and an error answer, since the headers must not depend on
  // type or status.
  for (const Case& c : {Case{"GET", "/v1/files/page.html", "text/html; charset=utf-8"},
                        Case{"GET", "/v1/things", "application/json"},
                        Case{"POST", "/missing", "application/json"},
                        Case{"GET", "/api/workspaces/editor/o/r/shared/page.html", "text/html; charset=utf-8"},
                        Case{"GET", "/api/workspaces/editor/o/r/shared", "application/json"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto answer = send(c.method, c.path);
    EXPECT_EQ(answer.headers.get("content-type"), c.type);
    // A browser enforces every policy header it receives, and get alone would not reveal a second
    // one; the count shows that "sandbox" stands by itself.
    EXPECT_EQ(answer.headers.count("content-security-policy"), 1u);
    EXPECT_EQ(answer.headers.get("content-security-policy"), "sandbox");
    EXPECT_EQ(answer.headers.get("x-content-type-options"), "nosniff");
  }
  // The proxy's own answers are no relayed bytes: they stay as they were.
  sign_out();
  const auto refused = send("GET", "/api/workspaces/editor/o/r/shared");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.headers.contains("content-security-policy"));
}

TEST(CloudForwardersOffline, UnreachableServicesAnswer502) {
  ::setenv("TD_FERRIN_HOST", "127.0.0.1:1", 1);
  ::setenv("TD_CLOUD_MIRROR_HOST", "127.0.0.1:1", 1);
  // A distinctive token, so that finding it in the log or in a body can only mean that it leaked.
  sign_in("secret-token");
  ProxyUnderTest proxy;
  const auto cloud = td::test::get(proxy.url("/v1/x"));
  EXPECT_EQ(cloud.status, 502);
  EXPECT_THAT(cloud.body, HasSubstr(R"({"error":"Ferrin proxy error: )"));
  const auto mirror = td::test::get(proxy.url("/api/workspaces/editor/o/r/shared"));
  EXPECT_EQ(mirror.status, 502);
  EXPECT_THAT(mirror.body, HasSubstr("Tessaren Cloud unreachable: "));
  // Waiting for this line first matters: a log read too early could lack the very text the next
  // check searches.
  EXPECT_TRUE(td::test::wait_for_log("[proxy] Ferrin proxy error: "));
  EXPECT_THAT(td::test::log_text() + cloud.body + mirror.body, ::testing::Not(HasSubstr("secret-token")));
  // Leaves no session file behind for tests that run later in this process.
  sign_out();
}

}  // namespace
