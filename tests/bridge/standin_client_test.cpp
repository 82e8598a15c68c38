// The bridge client against the stand-in bridge app over real loopback HTTP, in the test
// process's own network namespace (the bridge's ports are fixed).

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/setup_flags.h"
#include "core/bridge/bridge.h"
#include "base/slot.h"
#include "cloud/bridge_commands.h"
#include "net/peer_access.h"
#include "private_network.h"
#include "shell/temp_dir.h"
#include "standin_bridge.h"
#include "support/requirement.h"

namespace td::bridge {
namespace {

using nlohmann::json;
using testing::StandInBridge;
namespace fs = std::filesystem;

class BridgeStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::private_network()) TD_REQUIREMENT_MISSING() << "needs root for a network namespace of its own";
    ::setenv("HOME", (home_.path()).c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("APPDATA", (home_.path() / "config").c_str(), 1);
    fs::create_directories(home_.path() / "config/tessaren-desktop");
  }

  // Writes ~/.velk/direct-api-port with the mode given.
  void write_discovery_file(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(home_.path() / ".velk");
    fs::permissions(home_.path() / ".velk", fs::perms::owner_all);
    const fs::path file = home_.path() / ".velk/direct-api-port";
    std::ofstream(file) << text;
    fs::permissions(file, mode);
  }

  testing_support::TempDir home_;
};

TEST_F(BridgeStandIn, NoBridgeMeansTheNotReachableTextWordForWord) {
  const auto reply = send_command("embedded_status", json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kNotReachable);
  EXPECT_FALSE(is_alive());
  const json direct = check_direct_api();
  EXPECT_EQ(direct, json({{"ok", false},
                          {"test", "direct-api"},
                          {"reachable", false},
                          {"detail", std::string(kNotReachable) + ": TD can't adopt VB or drive tray verbs"}}));
  EXPECT_EQ(check_embedded()["detail"], "embedded_status failed: " + std::string(kNotReachable) + " (direct API down?)");
}

// Another user's listener on the stable port gets no byte; the scan goes on to ours.
TEST_F(BridgeStandIn, AnotherUsersListenerIsPassedOverWithoutARequest) {
  StandInBridge others({.port = 24680, .user = "nobody"});
  StandInBridge ours({.port = 24683});
  ASSERT_TRUE(others.listening() && ours.listening());
  const auto found = discover_port_detail();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 24683);
  EXPECT_EQ(found->mode, "stable-scan");
  EXPECT_TRUE(others.requests().empty()) << others.requests().size();
  EXPECT_EQ(check_direct_api()["detail"], "VB direct HTTP API reachable on 24683 (via stable-scan)");
}

// The workspace machine runs without user namespacing: its root is the host's uid 0 and its work
// user may have the desktop user's uid. A listener inside it, whoever owns it, is never taken for
// the bridge app, neither found by the scan nor through the discovery file.
TEST_F(BridgeStandIn, AListenerInsideTheWorkspaceMachineIsPassedOverWithoutARequest) {
  StandInBridge inside({.port = 24680, .run_under = {"unshare", "--mount", "--propagation", "private"}});
  StandInBridge ours({.port = 24684});
  ASSERT_TRUE(inside.listening() && ours.listening());
  // The stand-in's process is the machine's leader: its mount namespace is the machine's.
  const pid_t leader = inside.pid();
  base::ScopedInstall<net::WorkspaceLeader> machine(net::workspace_leader(),
                                                    net::WorkspaceLeader{.find = [leader] { return std::optional(leader); }});
  write_discovery_file("24680");
  EXPECT_FALSE(listener_is_trusted(24680));
  EXPECT_TRUE(listener_is_trusted(24684));
  const auto found = discover_port_detail();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 24684);
  EXPECT_EQ(found->mode, "stable-scan");
  EXPECT_TRUE(inside.requests().empty()) << inside.requests().size();
  // Without a machine it is only this user's own listener.
  base::ScopedInstall<net::WorkspaceLeader> none(net::workspace_leader(),
                                                 net::WorkspaceLeader{.find = [] { return std::optional<pid_t>(); }});
  EXPECT_TRUE(listener_is_trusted(24680));
}

TEST_F(BridgeStandIn, TheDiscoveryFileComesFirstWhenItIsTheUsersOwn) {
  StandInBridge file_port({.port = 24685});
  StandInBridge stable({.port = 24680});
  ASSERT_TRUE(file_port.listening() && stable.listening());

  write_discovery_file("127.0.0.1:24685\n");
  auto found = discover_port_detail();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 24685);
  EXPECT_EQ(found->mode, "discovery-file");
  json record = check_discovery_file();
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["content"], "127.0.0.1:24685");
  EXPECT_EQ(record["parsed_port"], 24685);
  EXPECT_EQ(record["detail"], "discovery file → 127.0.0.1:24685 (live)");

  // Writable by others: anybody could have pointed it anywhere, so it is not even probed.
  write_discovery_file("24685", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  const std::size_t before = file_port.requests().size();
  found = discover_port_detail();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 24680);
  EXPECT_EQ(found->mode, "stable");
  record = check_discovery_file();
  EXPECT_EQ(record["present"], true);
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["detail"], "discovery file → 24685 (IGNORED: not the user's own file)");
  EXPECT_EQ(file_port.requests().size(), before);

  // A stale file: the stable port answers.
  write_discovery_file("24689");
  found = discover_port_detail();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mode, "stable");
  EXPECT_EQ(check_discovery_file()["detail"], "discovery file → 24689 (STALE: no live listener)");
}

TEST_F(BridgeStandIn, AnotherServiceOnTheStablePortIsRefused) {
  StandInBridge other({.port = 24680, .service = "something-else"});
  StandInBridge ours({.port = 47200});
  ASSERT_TRUE(other.listening() && ours.listening());
  const auto found = discover_port_detail();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 47200);
  EXPECT_EQ(found->mode, "legacy");
}

TEST_F(BridgeStandIn, CommandsCarryTheEnvelopeTheCallerBlockAndTheDelegateHeader) {
  StandInBridge bridge({.port = 24680});
  ASSERT_TRUE(bridge.listening());
  const auto reply = send_command("settings_get", json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["schema"], json::object());
  const auto unknown = send_verb_timeout("nope", {{"caller", {{"aiThread", "t-1"}}}}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["errorCode"], "unknown_verb");  // a refusal is a reply
  const auto requests = bridge.requests();
  ASSERT_EQ(requests.size(), 4u);  // each command after a probe of its own
  EXPECT_EQ(requests[1]["body"].dump(),
            R"({"app":"desktop","args":{"caller":{"aiThread":"tessaren","containerName":"Velk-Workspace","delegatedBy":"tessaren"}},"command":"settings_get"})");
  EXPECT_EQ(requests[1]["delegate"], "tessaren");
  EXPECT_EQ(requests[3]["body"]["args"]["caller"], json({{"aiThread", "t-1"}, {"delegatedBy", "tessaren"}}));
  EXPECT_EQ(version(), "1.9.0-standin");
  EXPECT_TRUE(instance_id().value_or("").starts_with("pid-"));
}

TEST_F(BridgeStandIn, ABridgeAnsweringTextIsNotFound) {
  StandInBridge bridge({.port = 24680, .fault = "not-json"});
  ASSERT_TRUE(bridge.listening());
  // The probe itself needs JSON, so such a bridge is not found at all.
  EXPECT_FALSE(discover_port());
}

TEST_F(BridgeStandIn, OpenInVrixUsesThePuppeteerBridgeElseTheCommandLineTool) {
  {
    StandInBridge bridge({.port = 24680, .puppeteer = true});
    ASSERT_TRUE(bridge.listening());
    const auto opened = cloud::open_in_vrix("https://example.test/a");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, json({{"ok", true}, {"output", {{"opened", "https://example.test/a"}, {"windowId", 7}}}}));
    const auto requests = bridge.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["path"], "puppeteer/command");
    EXPECT_EQ(requests.back()["body"],
              json({{"args", {{"profile", "td-browse"}, {"sessionId", "td-browse"}, {"url", "https://example.test/a"}}},
                    {"command", "browser_open_window"}}));
    EXPECT_EQ(requests.back()["delegate"], nullptr);
  }
  EXPECT_EQ(cloud::open_in_vrix(""), std::unexpected(std::string("missing url")));

  // No bridge at all: the tool on PATH gets the request.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (std::string(TD_SOURCE_DIR) + "/tests/standins/velk-bridge:" + path).c_str(), 1);
  const fs::path cli_log = home_.path() / "cli.log";
  ::setenv("VELK_BRIDGE_CLI_LOG", cli_log.c_str(), 1);
  const auto by_cli = cloud::open_in_vrix("https://example.test/b");
  ASSERT_TRUE(by_cli) << by_cli.error();
  EXPECT_EQ((*by_cli)["output"], R"(opened {"profile":"td-browse","sessionId":"td-browse","url":"https://example.test/b"})");
  ::setenv("VELK_BRIDGE_CLI_MODE", "fail", 1);
  const auto failed = cloud::open_in_vrix("https://example.test/c");
  ::unsetenv("VELK_BRIDGE_CLI_MODE");
  ::unsetenv("VELK_BRIDGE_CLI_LOG");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "vrix bridge err: " + std::string(kNotReachable) + "; velk-bridge-cli failed: no desktop bridge here");
}

TEST_F(BridgeStandIn, ReleaseShutsTheBridgeDownOrLeavesEmbeddedMode) {
  {
    // No setting: the bridge app is asked to exit with us.
    StandInBridge bridge({.port = 24680});
    ASSERT_TRUE(bridge.listening());
    release_blocking();
    EXPECT_EQ(bridge.verbs(), std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(bridge.exited(std::chrono::seconds(5)));
  }
  {
    // A bridge too slow for the first search's health check is found by the next one.
    StandInBridge bridge({.port = 24680, .extra_args = {"--slow-health", "1"}});
    ASSERT_TRUE(bridge.listening());
    release_blocking();
    EXPECT_EQ(bridge.verbs(), std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(bridge.exited(std::chrono::seconds(5)));
  }
  {
    // Off, and the path refused for the caller's identity: the verb follows.
    base::set_setup_flag("vd_exit_with_td", false);
    StandInBridge bridge({.port = 24680, .fault = "identity"});
    ASSERT_TRUE(bridge.listening());
    release_blocking();
    std::vector<std::string> paths;
    for (const auto& request : bridge.requests()) paths.push_back(request["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/health", "/embedded/release", "/health", "/command"}));
    EXPECT_EQ(bridge.verbs(), std::vector<std::string>{"embedded_release"});
  }
  {
    // A bridge that never answers holds the release for 3 s at most.
    StandInBridge bridge({.port = 24680, .fault = "hang"});
    ASSERT_TRUE(bridge.listening());
    const auto start = std::chrono::steady_clock::now();
    release_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  }
}

TEST_F(BridgeStandIn, TheBeaconAcceptsAndClosesAndItsCheckSaysSo) {
  EXPECT_EQ(check_liveness_beacon()["bound"], false);
  spawn_liveness_beacon(base::system_clock());
  ASSERT_TRUE(testing::eventually([] { return testing::accepts(9001); }));
  const json record = check_liveness_beacon();
  EXPECT_EQ(record, json({{"ok", true},
                          {"test", "liveness-beacon"},
                          {"bound", true},
                          {"detail", "TD :9001 liveness beacon up, VB's monitor can confirm TD is alive"}}));
}

}  // namespace
}  // namespace td::bridge
