// The real program under the test's display, without a workspace machine (its root helper
// refuses), in the test's own network namespace: the /vb routes it serves and what the stand-in
// bridge hears from it, up to its quit.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/sha256.h"
#include "core/bridge/bridge.h"
#include "integration/program_log.h"
#include "net/http_client.h"
#include "private_network.h"
#include "standin_bridge.h"
#include "support/requirement.h"
#include "workspace/wiki_standin.h"

namespace td::bridge {
namespace {

using nlohmann::json;
using testing::StandInBridge;
using testing_support::AppHome;
using testing_support::AppProcess;

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::private_network()) TD_REQUIREMENT_MISSING() << "needs root for a network namespace of its own";
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  }

  // The program first (its keeper could start the bridge app again), then whatever it started from
  // the test's home: the next test reads the same host process table.
  void TearDown() override {
    app_.reset();
    testing::end_processes_under(home_.root());
  }

  void start(std::map<std::string, std::string> env = {}) {
    app_.emplace(home_, std::vector<std::string>{}, std::move(env), TD_APP_BINARY);
    port_ = testing_support::announced_control_port(home_);
    ASSERT_GT(port_, 0) << testing_support::program_log(home_);
  }

  json call(const std::string& method, const std::string& path, const std::string& body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.timeout = std::chrono::seconds(40);
    if (!body.empty()) {
      request.body = body;
      request.headers.add("Content-Type", "application/json");
    }
    const auto response = net::fetch(request);
    EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error()) << "\n" << testing_support::program_log(home_) << testing_support::read_text(home_.root() / "output.txt");
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << path << ": " << response->body;
    return json::parse(response->body, nullptr, false);
  }
  // A route that reaches the bridge: each request searches for it anew, proving a port by a health
  // check within half a second, which the stand-in on a starved machine can miss. Nothing reached
  // the bridge when the search found nothing, so asking again changes nothing the test proves.
  json call_bridge(const std::string& method, const std::string& path, const std::string& body = {}) {
    json answer;
    testing::eventually([&] {
      answer = call(method, path, body);
      return !answer.is_object() || answer.value("error", "") != kNotReachable;
    }, std::chrono::seconds(30));
    return answer;
  }

  AppHome home_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

// The mirrored approvals and the session token as the running program serves them.
TEST_F(BridgeProcess, PermissionPromptsAndTheSessionToken) {
  std::ofstream(home_.config() / "tessaren-session.txt") << "S1\n";
  start();
  const json shown = call("POST", "/permission/request");
  EXPECT_EQ(shown["displayed"], true);
  EXPECT_EQ(shown["ok"], true);
  EXPECT_EQ(shown["role"], "mirror");
  EXPECT_TRUE(shown["_hints"].is_object());
  EXPECT_EQ(call("POST", "/permission/dismiss", "{}")["dismissed"], true);
  EXPECT_EQ(call("POST", "/permission/dismiss", "{}")["dismissed"], false);

  const json refused = call("POST", "/permission/resolve", R"({"id":"x","action":"allow_1h"})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["resolved"], false);
  EXPECT_EQ(refused["refused"], "allow_1h");
  const json relayed = call("POST", "/permission/resolve", R"({"id":"x"})");
  EXPECT_EQ(relayed["ok"], true);
  EXPECT_EQ(relayed["resolved"], false);
  EXPECT_TRUE(testing::eventually([&] {
    return testing_support::program_log(home_).find(
               "[permission] relay deny (id=x) FAILED: VB direct API not reachable (") != std::string::npos;
  })) << testing_support::program_log(home_);

  net::HttpRequest token;
  token.url = "http://127.0.0.1:" + std::to_string(port_) + "/auth-token";
  const auto plain = net::fetch(token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "S1");
  // An origin of ours passes the front door, not this route: the control API's own, which the
  // program holds on both loopback families (the editor's is ours only while its front holds it).
  token.headers.add("Origin", "http://localhost:" + std::to_string(port_));
  const auto foreign = net::fetch(token);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(json::parse(foreign->body, nullptr, false)["error"], "auth-token refused: cross-origin request");
}

TEST_F(BridgeProcess, WithoutABridgeTheHealthReportSaysWhatIsMissing) {
  start();
  ASSERT_TRUE(testing::eventually([this] {
    return testing_support::program_log(home_).find(
               "[vd-supervisor] TD liveness beacon listening on 127.0.0.1:9001 (VB embedded probe)") != std::string::npos;
  }, std::chrono::seconds(30))) << testing_support::program_log(home_);

  const json report = call("GET", "/vb/health");
  EXPECT_EQ(report["ok"], false) << report.dump();
  EXPECT_EQ(report["overall_ok"], false);
  ASSERT_EQ(report["checks"].size(), 7u) << report.dump();
  EXPECT_EQ(report["checks"]["direct_api"]["detail"],
            "VB direct API not reachable (no live discovery file + fixed range silent: Velk Bridge is not running, or "
            "another program holds its port): TD can't adopt VB or drive tray verbs");
  EXPECT_EQ(report["checks"]["liveness_beacon"]["bound"], true) << report.dump();
  EXPECT_EQ(report["checks"]["process"]["detail"], "no velk-bridge process on host");
  EXPECT_EQ(report["checks"]["workspace_direct"]["ok"], false);
  // The legacy prefix reaches the same routes.
  EXPECT_EQ(call("GET", "/vd/process"), report["checks"]["process"]);
  // The relay's own check answers on its path as it does inside the report.
  const json relay = call("GET", "/vb/relay");
  EXPECT_EQ(relay.value("ok", true), report["checks"]["relay"].value("ok", false)) << relay.dump();
  EXPECT_TRUE(relay.contains("ok")) << relay.dump();
  EXPECT_EQ(call("POST", "/vb/verb", R"({"command":"caption"})")["error"], kNotReachable);
  EXPECT_EQ(call("POST", "/vb/settings", R"({"settings":[]})")["error"],
            "body must be {settings:{key:value}} with at least one key");
}

TEST_F(BridgeProcess, TheRoutesReachTheUsersOwnBridgeAndItIsShutDownOnQuit) {
  StandInBridge others({.port = 24680, .user = "nobody"});
  StandInBridge bridge({.port = 24683});
  ASSERT_TRUE(others.listening() && bridge.listening());
  start();

  // The discovery proves a port by its health check within half a second: a stand-in just started
  // on a starved machine can miss that at first, so the route is asked until it names the port.
  json direct;
  EXPECT_TRUE(testing::eventually([&] {
    direct = call("GET", "/vb/direct-api");
    return direct.value("port", 0) == 24683;
  }, std::chrono::seconds(30))) << direct.dump();
  EXPECT_EQ(direct.value("source", ""), "stable-scan") << direct.dump();

  // The bridge's last command of a verb: the program's own health checks come between.
  const auto last_command = [&bridge](const std::string& verb) {
    const auto sent = bridge.requests();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      const json body = it->value("body", json());
      if (it->value("path", "") == "/command" && body.is_object() && body.value("command", "") == verb) return *it;
    }
    return json();
  };
  const json requested = call_bridge("POST", "/vb/permissions/request", R"({"duration_secs":5400})");
  EXPECT_EQ(requested["ok"], true) << requested.dump();
  const json approval = last_command("request_shell_approval");
  ASSERT_TRUE(approval.is_object()) << json(bridge.requests()).dump();
  EXPECT_EQ(approval.at("body").dump(),
            R"({"app":"desktop","args":{"caller":{"aiThread":"tessaren","containerName":"Velk-Workspace","delegatedBy":"tessaren"},"duration_secs":5400,"reason":"The user asked for a 2-hour approval in Tessaren's Settings > Velk Bridge."},"command":"request_shell_approval"})");
  EXPECT_EQ(approval.value("delegate", json()), "tessaren");

  EXPECT_EQ(call("POST", "/vb/settings", R"({"settings":{}})")["ok"], false);
  EXPECT_EQ(call_bridge("POST", "/vb/toast-ack", R"({"id":"t1"})")["ok"], true);
  EXPECT_EQ(last_command("toast_ack").value("body", json()).value("args", json()).value("ack", json()), "dismissed");
  const auto settings_sent = [&bridge] {
    const auto verbs = bridge.verbs();
    return std::count(verbs.begin(), verbs.end(), "settings_set");
  };
  const auto before_bad_settings = settings_sent();
  EXPECT_EQ(call("POST", "/vb/settings", R"({"settings":[]})")["ok"], false);
  EXPECT_EQ(settings_sent(), before_bad_settings);  // refused without a word to the bridge

  app_->signal(SIGTERM);
  EXPECT_TRUE(app_->wait(std::chrono::seconds(30)).has_value());
  EXPECT_THAT(bridge.verbs(), ::testing::Contains("shutdown")) << testing_support::program_log(home_);
  EXPECT_TRUE(others.requests().empty());
}

std::string sha256_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return base::sha256_hex(std::string((std::istreambuf_iterator<char>(in)), {}));
}

// Not installed, the wiki stand-in publishing the stand-in AppImage: the keeper installs it after
// three silent checks and starts it hidden, the process check sees it, and it is shut down on quit.
TEST_F(BridgeProcess, TheKeeperInstallsAndStartsTheBridgeAndItIsShutDownOnQuit) {
  testing_support::TempDir wiki_dir;
  workspace::testing::WikiStandIn wiki(wiki_dir.path());
  wiki.put_copy("/files/vb.AppImage", TD_VB_APPIMAGE);
  wiki.put("/vb/version.json", json{{"version", "1.4.2"},
                                    {"linux", {{"installer_url", wiki.base_url() + "/files/vb.AppImage"},
                                               {"installer_sha256", sha256_of(TD_VB_APPIMAGE)},
                                               {"installer_size", std::filesystem::file_size(TD_VB_APPIMAGE)}}}}
                                   .dump());
  const auto started_at = std::chrono::steady_clock::now();
  start({{"TD_VB_VERSION_JSON_URL", wiki.base_url() + "/vb/version.json"},
         {"TD_TEST_CA_BUNDLE", wiki.ca_file().string()}});
  auto logged = [this](const std::string& line) {
    return testing_support::program_log(home_).find(line) != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually(
      [&] { return logged("[vd-supervisor] Linux: Velk Bridge was not running; started it hidden through run.sh"); },
      std::chrono::seconds(90)))
      << testing_support::program_log(home_);
  const double to_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  const std::string log = testing_support::program_log(home_);
  const auto installed_at = log.find("[vd-supervisor] Linux: installed Velk Bridge 1.4.2");
  ASSERT_NE(installed_at, std::string::npos) << log;
  EXPECT_LT(installed_at, log.find("started it hidden through run.sh"));
  // The start log no longer names the bridge among what this build leaves out.
  for (const std::string_view prefix : {"[app] Not available in this build: ", "[app] Slots not available in this build: "}) {
    const auto at = log.find(prefix);
    if (at == std::string::npos) continue;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find("bridge"), std::string::npos) << line;
  }
  const std::string absent = "[vd-relay] Linux: no Velk Bridge answering yet; will hand it the workspace relay when it starts";
  ASSERT_NE(log.find(absent), std::string::npos) << log;
  EXPECT_EQ(log.find(absent), log.rfind(absent));

  ASSERT_TRUE(testing::eventually([&] { return call("GET", "/vb/process")["count"] == 1; }, std::chrono::seconds(20)))
      << call("GET", "/vb/process").dump();
  RecordProperty("seconds_from_start_to_hidden_start", std::to_string(to_start));
  ASSERT_TRUE(testing::eventually([] { return is_alive(); }, std::chrono::seconds(20)));

  app_->signal(SIGTERM);
  EXPECT_TRUE(app_->wait(std::chrono::seconds(30)).has_value());
  const std::filesystem::path requests = home_.root() / "home/.local/share/velk-bridge-app/bridge-requests.jsonl";
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream in(requests);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find(R"("command": "shutdown")") != std::string::npos;
  })) << testing_support::read_text(requests) << testing_support::program_log(home_);
  // Shut down means ended: the next test of this lock looks for no bridge on the host, and on a
  // loaded computer this one's took longer to end than the next test took to look.
  EXPECT_TRUE(testing::eventually([] { return bridge::linux_vb_processes().empty(); }, std::chrono::seconds(20)))
      << bridge::linux_vb_processes().size() << " velk-bridge processes left";
}

// The product installer's run with nothing published: status 0, and nothing left behind in the
// temporary folder.
TEST_F(BridgeProcess, TheInstallRunWithNothingPublishedExitsZeroAndLeavesNoFiles) {
  testing_support::TempDir wiki_dir, tmp;
  workspace::testing::WikiStandIn wiki(wiki_dir.path());
  std::ofstream(home_.config() / "wiki.json") << json{{"base", wiki.base_url()}}.dump();
  std::ofstream(home_.config() / "tessaren-session.txt") << "S1\n";
  AppProcess run(home_, {"--check-and-upgrade-vb"},
                 {{"TD_TEST_CA_BUNDLE", wiki.ca_file().string()}, {"TMPDIR", tmp.path().string()}}, TD_APP_BINARY);
  EXPECT_EQ(run.wait(std::chrono::seconds(120)), std::optional<int>(0));
  const std::string log = testing_support::program_log(home_);
  EXPECT_NE(log.find("[vb-check] installer ran tessaren.exe --check-and-upgrade-vb (a helper run, not a start)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[vd-install] vb install from the wiki failed: version.json unreachable on wiki v2 AND the v1 "
                     "mirror (continuing; tessaren retries on next launch)"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  const std::string asked = wiki.requests();
  EXPECT_NE(asked.find("/api/v1/pages/velk/insiders/files/velk-bridge/version.json"), std::string::npos) << asked;
  EXPECT_NE(asked.find(R"("authorization": "Bearer S1")"), std::string::npos) << asked;
  EXPECT_NE(asked.find("/api/v1/pages/velk-bridge/files/version.json"), std::string::npos) << asked;
  EXPECT_FALSE(std::filesystem::exists(home_.config() / "vb-installed-by-vt.flag"));
}

}  // namespace
}  // namespace td::bridge
