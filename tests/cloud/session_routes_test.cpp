// The cloud session's control routes over real loopback HTTP, against the cloud stand-in: the
// token for this program's own callers, the proxy under the session and its capture of a new
// session, and the avatar's upload, fallback field and reset.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "cloud/session_files.h"
#include "cloud/session_routes.h"
#include "cloud_env.h"
#include "control/browser_open.h"
#include "control/browser_routes.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "support/editor_front.h"
#include "support/no_browsers.h"

namespace td::cloud {
namespace {

using nlohmann::json;
using testing::CloudEnv;
using testing::read_file;

class SessionRoutes : public CloudEnv {
 protected:
  void SetUp() override {
    // The harness's first use points the process at its own folder; these tests use theirs.
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    ::setenv("TD_LOG_PATH", (root_ / "td.log").c_str(), 1);
    install_session_routes();
  }

  test::Reply call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                   std::optional<std::string> origin = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = harness_.url(path);
    if (body) {
      request.body = *body;
      request.headers.add("Content-Type", "application/json");
    }
    if (origin) request.headers.add("Origin", *origin);
    auto answer = net::fetch(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer) return {};
    return {answer->status, answer->headers, answer->body};
  }
  void signed_in(const std::string& token) { save("tessaren-session.txt", token + "\n"); }
  json cloud_requests(const std::string& path) const {
    json out = json::array();
    for (const json& request : cloud_.requests()) {
      if (request.value("path", "") == path) out.push_back(request);
    }
    return out;
  }
  std::vector<std::string> refreshes() const {
    std::vector<std::string> out;
    for (const auto& emitted : shell_->calls_of("emit")) {
      if (emitted.event == "td-user-refresh") out.push_back(emitted.payload.value("reason", ""));
    }
    return out;
  }

  std::shared_ptr<shell::RecordingAppShell> shell_ = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness_{shell_};
};

TEST_F(SessionRoutes, TokenOnlyForProgramsAndTheShellPage) {
  const auto none = call("GET", "/auth-token");
  EXPECT_EQ(none.json()["error"], "no session token");
  EXPECT_FALSE(none.json().contains("ok"));
  EXPECT_EQ(none.json()["_hints"]["related"], json({"/auth/proxy", "/claude/auth-check", "/health"}));

  signed_in("S1");
  const auto plain = call("GET", "/auth-token");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "S1");
  EXPECT_EQ(call("GET", "/auth-token", {}, "tessaren-app://localhost").body, "S1");

  // The editor's origin passes the front door (while its port is held, as the editor's front holds
  // it), not this route.
  const td::test::HeldEditorPort front;
  struct Case {
    std::string method, path, origin, reason;
  };
  for (const Case& c : {Case{"GET", "/auth-token", "http://localhost:7380", "auth-token refused: cross-origin request"},
                        Case{"POST", "/auth/proxy", "http://localhost:7380", "auth proxy refused: cross-origin request"},
                        Case{"GET", "/auth/proxy", "http://127.0.0.1:7380", "auth proxy refused: cross-origin request"}}) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.origin);
    const auto refused = call(c.method, c.path, std::string("{}"), c.origin);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], c.reason) << refused.body;
  }
  EXPECT_TRUE(cloud_requests("/user").empty());
}

TEST_F(SessionRoutes, ProxySendsTheSessionAndCapturesANewOne) {
  signed_in("S1");
  cloud_.hook("script", {{"path", "/user/x"},
                         {"status", 201},
                         {"body", R"({"made":true})"},
                         {"headers", json::array({json::array({"Set-Cookie", "session_token=S2-renewed; Path=/; HttpOnly"})})}});
  const json answer = call("POST", "/auth/proxy", R"({"path":"user/x","method":"post","body":{"a":1}})").json();
  ASSERT_TRUE(answer.contains("_hints")) << answer.dump();
  EXPECT_EQ(answer["status"], 201);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["data"], json({{"made", true}}));
  EXPECT_EQ(answer["_hints"]["related"], json({"/claude-auth", "/auth/proxy", "/open-url"}));

  const json sent = cloud_requests("/user/x");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["headers"]["cookie"], "session_token=S1");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "Mozilla/5.0 TessarenDesktop/0.1.0");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["body"], R"({"a":1})");

  EXPECT_EQ(read_file(config("tessaren-session.txt")), "S2-renewed");
  EXPECT_EQ(mode_of(config("tessaren-session.txt")), 0600u);
  EXPECT_TRUE(logged("[auth] Session token saved to \"" + config("tessaren-session.txt").string() + "\""));
  // The token has a dash: no random folder name in a logged path can hold it.
  EXPECT_FALSE(logged("S2-renewed"));

  // An empty session cookie stores nothing; the other methods go as they are.
  cloud_.hook("script", {{"path", "/user/y"}, {"status", 404}, {"headers", json::array({json::array({"Set-Cookie", "session_token=; Path=/"})})}});
  const json empty = call("POST", "/auth/proxy", R"({"path":"/user/y","method":"PATCH"})").json();
  EXPECT_EQ(empty["ok"], false);
  EXPECT_EQ(empty["status"], 404);
  EXPECT_EQ(empty["data"], nullptr);
  EXPECT_EQ(cloud_requests("/user/y")[0]["method"], "PATCH");
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "S2-renewed");
}

TEST_F(SessionRoutes, ProxyWithoutBodyReadsTheProfile) {
  cloud_.hook("session", {{"token", "S3"}, {"user", {{"id", "u3"}}}});
  signed_in("S3");
  const json answer = call("GET", "/auth/proxy").json();
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["data"], json({{"id", "u3"}}));
  EXPECT_EQ(cloud_requests("/user")[0]["method"], "GET");

  // No session: the request still goes, without the cookie.
  std::filesystem::remove(config("tessaren-session.txt"));
  const json anonymous = call("GET", "/auth/proxy").json();
  EXPECT_EQ(anonymous["status"], 401);
  EXPECT_FALSE(cloud_requests("/user")[1]["headers"].contains("cookie"));
}

TEST_F(SessionRoutes, BrowserStatusBeforeAnySignInAttempt) {
  // The browser routes with no browser of this computer's and no browser running.
  control::SigninWatch watch({.clock = base::system_clock()});
  ai::ConsentWindow consent;
  const control::routes::BrowserOpening opening{.clock = base::system_clock(),
                                                .signin_watch = watch,
                                                .opener = test::opener_without_browsers(),
                                                .running_browsers = [] { return json::object(); },
                                                .consent_window = consent};
  control::routes::install_browser_opening(opening);
  const json status = call("GET", "/auth/browser-status").json();
  control::testing::uninstall_browser_routes();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["sent_seconds_ago"], -1);
  EXPECT_EQ(status["destination"], "");
  EXPECT_TRUE(status["titles"].is_array());
}

TEST_F(SessionRoutes, ProxyFailureNamesTheError) {
  set_cloud_settings(CloudSettings{"http://127.0.0.1:1", "http://127.0.0.1:1", true});
  const json answer = call("POST", "/auth/proxy", "{}").json();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer.value("error", "").starts_with("Proxy request failed: ")) << answer.dump();
}

TEST_F(SessionRoutes, AvatarUploadFallsBackToTheSecondFieldAndResets) {
  const std::string png = base::base64_encode("PNGDATA!");
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  for (const Case& c : {Case{"no data", "{}", "body needs {filename, data:<base64 image>}"},
                        Case{"without padding", R"({"data":"UE5HREFUQSE"})", "body needs {filename, data:<base64 image>}"},
                        Case{"not base64", R"({"data":"***"})", "body needs {filename, data:<base64 image>}"},
                        Case{"empty image", R"({"data":""})", "body needs {filename, data:<base64 image>}"},
                        Case{"signed out", json({{"data", png}}).dump(), "not signed in to Velk (no session token)"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("POST", "/user/avatar", c.body).json(), json({{"error", c.error}, {"ok", false}}));
  }
  EXPECT_TRUE(cloud_requests("/user/avatar").empty());

  cloud_.hook("session", {{"token", "S1"}});
  signed_in("S1");
  cloud_.hook("avatar", {{"field", "file"}});
  const json uploaded = call("POST", "/user/avatar", json({{"filename", "me.png"}, {"data", png}}).dump()).json();
  EXPECT_EQ(uploaded, json({{"field", "file"}, {"ok", true}, {"status", 200}}));
  const json sent = cloud_requests("/user/avatar");
  ASSERT_EQ(sent.size(), 2u);
  for (const json& request : sent) {
    EXPECT_EQ(request["headers"]["cookie"], "session_token=S1");
    EXPECT_EQ(request["headers"]["user-agent"], "Mozilla/5.0 TessarenDesktop");
    EXPECT_NE(request["body"].get<std::string>().find("filename=\"me.png\""), std::string::npos);
    EXPECT_NE(request["body"].get<std::string>().find("PNGDATA!"), std::string::npos);
  }
  EXPECT_NE(sent[0]["body"].get<std::string>().find("name=\"avatar\""), std::string::npos);
  EXPECT_TRUE(logged("[avatar] uploaded via field 'file' (8 bytes) → 200"));

  cloud_.hook("avatar", {{"field", "neither"}});
  const json failed = call("POST", "/user/avatar", json({{"data", png}}).dump()).json();
  EXPECT_EQ(failed, json({{"error", R"({"error": "unexpected form field file"})"}, {"ok", false}, {"status", 422}}));
  EXPECT_TRUE(logged("[avatar] upload FAILED: status=422 body={\"error\": \"unexpected form field file\"}"));

  EXPECT_EQ(call("DELETE", "/user/avatar").json(), json({{"ok", true}}));
  signed_in("unknown");
  EXPECT_EQ(call("DELETE", "/user/avatar").json(), json({{"ok", false}}));
  EXPECT_EQ(cloud_requests("/user/avatar").back()["headers"]["cookie"], "session_token=unknown");

  const json refreshed = call("POST", "/user/refresh").json();
  EXPECT_EQ(refreshed["ok"], true);
  EXPECT_EQ(refreshes(), std::vector<std::string>({"avatar-upload", "avatar-delete", "external"}));
}

}  // namespace
}  // namespace td::cloud
