// The pages' door to the cloud API and the session check, against the cloud stand-in over
// loopback: which cookie goes out, how answers keep the session files in step, sign-out, and the
// offline answer with its rate-limited log line.

#include <gmock/gmock.h>

#include "base/tasks.h"
#include "cloud/session_check.h"
#include "cloud/session_files.h"
#include "cloud_env.h"
#include "core/telemetry/telemetry.h"
#include "support/test_clock.h"
#include "support/test_telemetry.h"

namespace td::cloud::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class AuthProxy : public CloudEnv {
 protected:
  // The options as the program's commands hand them: a new identity is reported on a sender, and
  // the offline log line is throttled by the test's own log.
  AuthProxyOptions reported() {
    return {.events = telemetry::program_cascade_recorder(td::test::test_telemetry()), .offline_log = offline_log_};
  }
  // Lives in the fixture, so it stays alive for the whole test body and collects over the calls
  // made with options from reported().
  OfflineLog offline_log_;
};

// Overlapping hits count too, because the search goes on one character after the last hit: "aa" is
// found twice in "aaa". The needle must not be empty, or every position would count.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(AuthProxy, SendsTheSavedSessionAsTheOnlyCookieWithOurUserAgent) {
  // The blanks and the newline around the token must be trimmed, since the cookie below is
  // compared as a whole.
  save("tessaren-session.txt", "  S1-saved\n");
  cloud_.hook("session", {{"token", "S1-saved"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "a@x"}}}});
  auto answer = auth_proxy("/user", "GET", nullptr, reported());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"data", {{"id", "u1"}, {"name", "Ada"}, {"email", "a@x"}}}, {"expired", false}, {"ok", true},
                           {"status", 200}}));
  const auto sent = cloud_.requests().back();
  // Equality on the whole header, not a search in it, is what proves that no second cookie went
  // along.
  EXPECT_EQ(sent["headers"]["cookie"], "session_token=S1-saved");
  EXPECT_EQ(sent["headers"]["user-agent"], "Mozilla/5.0 TessarenDesktop/0.1.0");
  // The token has a dash: no random folder name in a logged path can hold it.
  EXPECT_FALSE(logged("S1-saved")) << log_text();
}

TEST_F(AuthProxy, WithoutASessionNoCookieGoesOutAndA401ChangesNothing) {
  // The replay copy alone is not a session: it is neither sent as a cookie nor touched by the 401
  // that follows.
  save("replay-session.txt", "R1");
  auto answer = auth_proxy("/user", "GET", nullptr, reported());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 401);
  // The answer says expired for a 401 even when no token was sent. Clearing files and logging
  // depend on a token having gone out, so neither happens here.
  EXPECT_EQ((*answer)["expired"], true);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_FALSE(cloud_.requests().back()["headers"].contains("cookie"));
  EXPECT_TRUE(fs::exists(config("replay-session.txt")));
  EXPECT_FALSE(logged("[auth] 401"));
}

TEST_F(AuthProxy, MapsMethodsAndSendsTheBodyAsJson) {
  struct Case {
    std::string given, sent;
  };
  // Method names compare with case: "PATCH" passes, while "patch" falls back to GET. HEAD ends as
  // GET too, so a name outside the accepted set becomes a read rather than an error.
  for (const Case& c : {Case{"PATCH", "PATCH"}, Case{"patch", "GET"}, Case{"POST", "POST"}, Case{"DELETE", "DELETE"},
                        Case{"PUT", "PUT"}, Case{"HEAD", "GET"}}) {
    auto answer = auth_proxy("/user/tessaren/settings", c.given, json{{"a", 1}}, reported());
    ASSERT_TRUE(answer);
    const auto sent = cloud_.requests().back();
    EXPECT_EQ(sent["method"], c.sent) << c.given;
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    // For a GET the content type is checked above, but nothing is claimed here about the body.
    if (c.sent != "GET") {
      EXPECT_EQ(json::parse(sent["body"].get<std::string>()), (json{{"a", 1}}));
    }
  }
}

TEST_F(AuthProxy, RenewedCookieIsSavedAndADeletedOneLeavesTheSession) {
  save("tessaren-session.txt", "S1");
  save("replay-session.txt", "S1");
  // The headers are an array of pairs because this answer has two Set-Cookie fields, and a JSON
  // object could not keep both under one name. The proxy must pass over "theme" and take just the
  // value S2, without the attributes after the semicolon.
  cloud_.hook("script", {{"path", "/renew"},
                         {"status", 200},
                         {"body", "{}"},
                         {"headers", json::array({json::array({"Set-Cookie", "theme=dark"}), json::array({"Set-Cookie", "session_token=S2; Path=/; HttpOnly"})})}});
  ASSERT_TRUE(auth_proxy("/renew", "POST", nullptr, reported()));
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "S2");
  // A renewal writes the live session file alone; the replay copy keeps the token it had.
  EXPECT_EQ(read_file(config("replay-session.txt")), "S1");
  // The test's save() asks for no special mode, so the owner-only permissions have to come from
  // the proxy's own write.
  EXPECT_EQ(mode_of(config("tessaren-session.txt")), 0600u);
  EXPECT_TRUE(logged("[auth] Session token saved"));

  // A server deletes a cookie by sending it empty with Max-Age=0. Taken literally it would leave
  // an empty session file; the proxy has to keep S2 instead.
  cloud_.hook("script", {{"path", "/renew"}, {"status", 200}, {"body", "{}"},
                         {"headers", json::array({json::array({"Set-Cookie", "session_token=; Max-Age=0"})})}});
  ASSERT_TRUE(auth_proxy("/renew", "POST", nullptr, reported()));
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "S2");
}

TEST_F(AuthProxy, Expired401OnUserClearsTheSessionAndKeepsTheReplayCopy) {
  save("tessaren-session.txt", "S1");
  save("replay-session.txt", "S1");
  auto answer = auth_proxy("/user", "GET", nullptr, reported());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["expired"], true);
  EXPECT_FALSE(fs::exists(config("tessaren-session.txt")));
  // This path drops the session file alone. A "dead" verdict of the session check removes both
  // files, as the tests further down show.
  EXPECT_TRUE(fs::exists(config("replay-session.txt")));
  EXPECT_TRUE(logged("[auth] 401: the session we sent is expired, cleared it"));
}

TEST_F(AuthProxy, A401CarryingANewCookieIsIgnored) {
  save("tessaren-session.txt", "S1");
  cloud_.hook("script", {{"path", "/user"}, {"status", 401}, {"body", "{}"},
                         {"headers", json::array({json::array({"Set-Cookie", "session_token=S9; Path=/"})})}});
  auto answer = auth_proxy("/user", "GET", nullptr, reported());
  ASSERT_TRUE(answer);
  // The cookie in the answer is stored although the status is 401. The file then holds S9 while
  // the request went out with S1, so the 401 speaks of a token no longer in use and must not clear
  // the file.
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "S9");
  EXPECT_TRUE(logged("[auth] 401 ignored: a newer session token landed while this request was in flight"));
}

TEST_F(AuthProxy, A401ElsewhereAsksTheSessionCheck) {
  save("tessaren-session.txt", "S1");
  save("replay-session.txt", "S1");
  cloud_.hook("script", {{"path", "/repos"}, {"status", 401}, {"body", "{}"}});
  ASSERT_TRUE(auth_proxy("/repos", "GET", nullptr, reported()));
  EXPECT_TRUE(logged("[auth] 401 from /repos: the saved session checks dead on /user, cleared")) << log_text();
  // The replay copy goes as well, which tells this route apart from a direct 401 on /user.
  EXPECT_FALSE(fs::exists(config("replay-session.txt")));
}

TEST_F(AuthProxy, AnswersWithoutJsonAndWithNoContent) {
  // An empty body is no parse error: data is null, and ok follows from the status, true for 204
  // and false for the 502 below.
  cloud_.hook("script", {{"path", "/empty"}, {"status", 204}, {"body", ""}});
  EXPECT_EQ(*auth_proxy("/empty", "DELETE", nullptr, reported()),
            (json{{"data", nullptr}, {"expired", false}, {"ok", true}, {"status", 204}}));
  cloud_.hook("script", {{"path", "/html"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
  EXPECT_EQ(*auth_proxy("/html", "GET", nullptr, reported()),
            (json{{"data", nullptr}, {"expired", false}, {"ok", false}, {"status", 502}}));
}

TEST_F(AuthProxy, UserProfileIsCachedOnlyFromAnObject) {
  save("tessaren-session.txt", "S1");
  cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u7"}, {"name", "Ada"}, {"secret", "x"}}}});
  // A new identity is reported as a sign-in once.
  int signins = 0;
  AuthProxyOptions options = reported();
  // Replaces the recorder's callback with a counter, so these options must be the ones passed to
  // both calls.
  options.events.signin = [&] { ++signins; };
  ASSERT_TRUE(auth_proxy("/user", "GET", nullptr, options));
  // The same id u7 comes back and matches the identity already known, so the counter stays at 1.
  ASSERT_TRUE(auth_proxy("/user", "GET", nullptr, options));
  EXPECT_EQ(signins, 1);
  // The cache takes chosen profile fields and not the whole answer: "secret" is left out.
  EXPECT_EQ(json::parse(read_file(config("tessaren-user-cache.json"))), (json{{"id", "u7"}, {"name", "Ada"}}));

  // A 200 with valid JSON that is not an object must not overwrite the cached profile.
  cloud_.hook("script", {{"path", "/user"}, {"status", 200}, {"body", "[1,2]"}});
  ASSERT_TRUE(auth_proxy("/user", "GET", nullptr, reported()));
  EXPECT_EQ(json::parse(read_file(config("tessaren-user-cache.json"))), (json{{"id", "u7"}, {"name", "Ada"}}));
}

TEST_F(AuthProxy, SignOutSendsNothingAndParksAutomaticSignIn) {
  save("tessaren-session.txt", "S1");
  save("replay-session.txt", "S1");
  // Without a running machine the clean-up would have no workspace to remove key copies from, and
  // the log count below would not be reached.
  machine_running();
  // Sign-out is recognised by the clear-local ending of the path, whatever stands before it, with
  // or without a query and for POST and GET alike. It is answered locally, so the body is not sent
  // either.
  for (const auto& [path, method] : {std::pair{"/auth/clear-local", "POST"}, std::pair{"/x/clear-local?now=1", "GET"}}) {
    EXPECT_EQ(*auth_proxy(path, method, json{{"a", 1}}, reported()), (json{{"cleared", true}, {"ok", true}}));
  }
  // Each sign-out also removes the workspace's key copies, on its own.
  ASSERT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
  EXPECT_EQ(count_of(log_text(), "[auth] logout: workspace api-key copies removed"), 2u) << log_text();
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(config("tessaren-session.txt")));
  EXPECT_FALSE(fs::exists(config("replay-session.txt")));
  // The flag holds the time of the sign-out in UTC; as the time differs on each run, the offset
  // alone is compared.
  EXPECT_THAT(read_file(config("signed-out.flag")), HasSubstr("+00:00"));
  // The flag is what makes signed_out true here, and with both session files gone there is nothing
  // left to replay.
  EXPECT_EQ(replay_credentials(), (json{{"has_claude", false}, {"has_velk", false}, {"signed_out", true}}));
  EXPECT_TRUE(logged("[auth] Local session cleared (replay copy dropped, automatic sign-in parked until the user "
                     "clicks Sign in)"));
}

TEST_F(AuthProxy, APathThatIsNotAPathSendsNothing) {
  save("tessaren-session.txt", "S1");
  for (const char* path : {"@evil.example/user", "", ".evil.example", "user"}) {
    EXPECT_EQ(*auth_proxy(path, "GET", nullptr, reported()), (json{{"error", "path must start with /"}, {"ok", false}})) << path;
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(AuthProxy, OfflineAnswerAndOneLogLinePerWindow) {
  save("tessaren-session.txt", "S1");
  save("tessaren-user-cache.json", R"({"id":"u1","name":"Ada"})");
  // Nothing is expected to listen on this loopback port, so the connection fails and the offline
  // answer is built.
  set_cloud_settings(CloudSettings{"http://127.0.0.1:9", "http://127.0.0.1:9", true});
  // With a manual clock the log window moves by the advance() calls alone, however long the failed
  // connections take.
  test::TestClock clock(test::TestClock::Mode::manual);
  AuthProxyOptions options = reported();
  options.offline_log_window = std::chrono::seconds(10);
  options.clock = &clock;
  auto answer = auth_proxy("/user", "GET", nullptr, options);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["offline"], true);
  EXPECT_EQ((*answer)["has_session"], true);
  EXPECT_EQ((*answer)["cached_user"], (json{{"id", "u1"}, {"name", "Ada"}}));
  // Nine calls 500 ms apart end at 4.5 s, inside the 10 s window opened by /user. The paths differ
  // on purpose: the throttle covers being offline as such and not each path.
  for (int i = 0; i < 9; ++i) {
    clock.advance(std::chrono::milliseconds(500));
    (void)auth_proxy(i % 2 ? "/a" : "/b", "GET", nullptr, options);
  }
  const std::string first = "[auth] Network unreachable for /user, offline (has_session=true, cached_user=true)";
  // The newline right after the text shows that the first line carries no suppressed count.
  EXPECT_TRUE(logged(first + "\n")) << log_text();
  EXPECT_FALSE(logged("Network unreachable for /a"));
  // Now 14.5 s have passed since the logged line, so /c opens a new window and its line reports
  // the nine calls held back.
  clock.advance(std::chrono::seconds(10));
  (void)auth_proxy("/c", "GET", nullptr, options);
  EXPECT_TRUE(logged("[auth] Network unreachable for /c, offline (has_session=true, cached_user=true) [+9 identical "
                     "suppressed in the last 10s]"))
      << log_text();

  // The cache file is still there, but a cached user is offered just while a session is saved;
  // otherwise the page would show someone as signed in without one.
  fs::remove(config("tessaren-session.txt"));
  EXPECT_EQ((*auth_proxy("/user", "GET", nullptr, options))["cached_user"], nullptr);
}

TEST_F(AuthProxy, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  save("tessaren-session.txt", "S1");
  // Loopback, but plain http is not allowed: the call gives an error instead of an offline answer,
  // and nothing is sent.
  set_cloud_settings(CloudSettings{cloud_.base_url(), cloud_.base_url(), false});
  EXPECT_FALSE(auth_proxy("/user", "GET", nullptr, reported()));
  // The permission is on, but the host is not loopback, so it does not help. Both conditions must
  // hold.
  set_cloud_settings(CloudSettings{"http://example.com", "", true});
  EXPECT_FALSE(auth_proxy("/user", "GET", nullptr, reported()));
  EXPECT_TRUE(cloud_.requests().empty());
}

// The chat bus and workcell service addresses go to the page only as wss, or as ws to loopback
// where plain http is allowed; "cloud.json" names them beside the service's address.
TEST_F(AuthProxy, ChatBusAndWorkcellAddressesOnlyOverWssOrAllowedLoopback) {
  struct Case {
    std::string url;
    bool allow;
    bool ok;
  };
  // Each refusal fails on one point: ws to loopback without the permission, ws with it but to
  // another host, https as the wrong scheme, and an empty address. A wss address needs no
  // permission.
  for (const auto& c : {Case{"wss://bus.example/ws", false, true}, Case{"ws://127.0.0.1:5/bus", true, true},
                        Case{"ws://127.0.0.1:5/bus", false, false}, Case{"ws://bus.example/ws", true, false},
                        Case{"https://bus.example/ws", true, false}, Case{"", true, false}}) {
    CloudSettings s{"https://api.example", "", c.allow};
    // Both services get the same address, so the two functions are held to one rule.
    s.bus_url = c.url;
    s.workcell_url = c.url;
    set_cloud_settings(s);
    EXPECT_EQ(bus_url().has_value(), c.ok) << c.url;
    EXPECT_EQ(workcell_url().has_value(), c.ok) << c.url;
  }
  set_cloud_settings(CloudSettings{"https://api.example", "", false});
  EXPECT_EQ(workcell_url().error(), "the workcell service address is not set");
  // Takes the test's settings away, so that cloud_settings() reads cloud.json again.
  set_cloud_settings(std::nullopt);
  save("cloud.json", R"({"api_base": "https://api.example", "bus_url": "wss://bus.example/ws", "workcell_url": "wss://lab.example/"})");
  EXPECT_EQ(cloud_settings().bus_url, "wss://bus.example/ws");
  // The slash at the end of the saved address is dropped.
  EXPECT_EQ(cloud_settings().workcell_url, "wss://lab.example");
}

TEST_F(AuthProxy, SessionCheckVerdicts) {
  EXPECT_EQ(velk_session_check(), "missing");
  // A file of nothing but white space counts as no session, and no request is spent on it.
  save("tessaren-session.txt", " \n\t");
  EXPECT_EQ(velk_session_check(), "missing");
  EXPECT_TRUE(cloud_.requests().empty());

  save("tessaren-session.txt", "S1\n");
  save("replay-session.txt", "S1");
  cloud_.hook("session", {{"token", "S1"}});
  EXPECT_EQ(velk_session_check(), "valid");
  const auto sent = cloud_.requests().back();
  // The check sends the token as a bearer header, not as the cookie the proxy uses, and under its
  // own user agent.
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer S1");
  EXPECT_EQ(sent["headers"]["user-agent"], "tessaren-desktop");

  // A server error or a redirect says nothing about the token. The verdict is "unknown", and the
  // file must survive it, or a passing outage would sign the user out.
  cloud_.hook("script", {{"path", "/user"}, {"status", 500}, {"body", "{}"}});
  EXPECT_EQ(velk_session_check(), "unknown");
  cloud_.hook("script", {{"path", "/user"}, {"status", 302}, {"body", "{}"}, {"headers", json::array({json::array({"Location", "/login"})})}});
  EXPECT_EQ(velk_session_check(), "unknown");
  EXPECT_TRUE(fs::exists(config("tessaren-session.txt")));

  // A 403 counts as a rejection, and here the check itself removes both files.
  cloud_.hook("script", {{"path", "/user"}, {"status", 403}, {"body", "{}"}});
  EXPECT_EQ(velk_session_check(), "dead");
  EXPECT_FALSE(fs::exists(config("tessaren-session.txt")));
  EXPECT_FALSE(fs::exists(config("replay-session.txt")));
  EXPECT_TRUE(logged("[auth] the saved Velk session was rejected by Ferrin (HTTP 403): cleared it (and its replay "
                     "copy) so the normal sign-in runs"));

  // The dead verdict deleted the file, so it is saved again before the unreachable case.
  save("tessaren-session.txt", "S1");
  set_cloud_settings(CloudSettings{"http://127.0.0.1:9", "", true});
  EXPECT_EQ(velk_session_check(), "unknown");
  EXPECT_TRUE(fs::exists(config("tessaren-session.txt")));
}

}  // namespace
}  // namespace td::cloud::testing
