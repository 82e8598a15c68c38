// The bridge client's pure rules, as tables: the discovery file's port, the caller block, the
// workspace's ping verdict, the process scan's name match, the health report's verdict and the
// outcome text of a notification verb.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/bridge/bridge.h"
#include "bridge/link/bridge_link.h"
#include "cloud/bridge_commands.h"
#include "shell/temp_dir.h"

namespace td::bridge {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A text without a colon is read whole, and one with several is read after the last, so
// "::1:47200" gives 47200. Surrounding blanks, one leading plus and leading zeros are accepted.
// Trailing letters, a minus sign, a bare plus and numbers above 65535 give no port at all instead
// of a truncated one.
TEST(BridgeDiscovery, ThePortIsThePartAfterTheLastColon) {
  const struct {
    std::string text;
    // An empty optional means that no port could be read. It differs from port 0, which the "0"
    // row expects as a parsed value.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"24680", 24680},         {"127.0.0.1:24685", 24685}, {"  24680 \n", 24680}, {"+24681", 24681},
      {"0", 0},                 {"65535", 65535},           {"letters", {}},       {"", {}},
      {":", {}},                {"70000", {}},              {"+", {}},             {"-1", {}},
      {"24680x", {}},           {"::1:47200", 47200},       {"1234567", {}},       {"0024680", 24680},
  };
  // The quotes around the text make blanks and an empty input visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(parse_port_from_discovery(c.text), c.port) << '"' << c.text << '"';
}

// Arguments that are not an object (the array, the text and the null) must come back unchanged,
// because there is no member to put a caller block in.
TEST(BridgeTransport, TheCallerBlockRule) {
  // This whole block is what goes in when the arguments have no caller object with an aiThread. A
  // block that has an aiThread keeps its own values, including a delegatedBy that is already set.
  const json own{{"aiThread", "tessaren"}, {"containerName", "Velk-Workspace"}, {"delegatedBy", "tessaren"}};
  const struct {
    json args;
    json sent;
  } cases[] = {
      {json::object(), {{"caller", own}}},
      {{{"reason", "r"}}, {{"caller", own}, {"reason", "r"}}},
      // An AI thread's block gains the delegate and nothing else.
      {{{"caller", {{"aiThread", "t-7"}}}}, {{"caller", {{"aiThread", "t-7"}, {"delegatedBy", "tessaren"}}}}},
      {{{"caller", {{"aiThread", "t-7"}, {"delegatedBy", "other"}}}},
       {{"caller", {{"aiThread", "t-7"}, {"delegatedBy", "other"}}}}},
      // A block without an AI thread is replaced.
      {{{"caller", {{"containerName", "x"}}}}, {{"caller", own}}},
      {{{"caller", "text"}}, {{"caller", own}}},
      {json::array({1, 2}), json::array({1, 2})},
      {"text", "text"},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(with_caller_block(c.args), c.sent) << c.args.dump();
}

// "pong" counts as success unless the output also says that no desktop client is connected. The
// bare word "connected" is not enough, while the JSON member "connected": true is. The transport
// is reported separately from the verdict and stays "?" when the output names none; with both
// relay-ws and direct in the text, relay-ws is reported.
TEST(BridgeWorkspaceDirect, ThePingOutputDecides) {
  const struct {
    std::string output;
    bool ok;
    std::string transport;
  } cases[] = {
      {"pong", true, "?"},
      {R"({"connected": true, "transport": "relay-ws"})", true, "relay-ws"},
      {"pong\nNo desktop client connected", false, "?"},
      {"via relay-ws and direct: pong", true, "relay-ws"},
      {"direct pong", true, "direct"},
      {"sh: 1: velk-bridge-cli: not found", false, "?"},
      {"", false, "?"},
      {"connected", false, "?"},
  };
  for (const auto& c : cases) {
    const json record = workspace_direct_record(c.output);
    EXPECT_EQ(record["ok"], c.ok) << c.output;
    // The record carries the verdict under both ok and connected, so the two must agree in each
    // row.
    EXPECT_EQ(record["connected"], c.ok) << c.output;
    EXPECT_EQ(record["test"], "workspace-direct");
    EXPECT_EQ(record["channel"], "workspace velk-bridge-cli CLI → VB (transport: " + c.transport + ")") << c.output;
  }
  // The detail is the trimmed output cut to 220 characters, not bytes.
  std::string accented;
  // Each "é" takes two bytes in UTF-8, so the expected 220 characters are 440 bytes. A cut at 220
  // bytes would leave just 110 letters.
  for (int i = 0; i < 500; ++i) accented += "é";
  std::string cut;
  for (int i = 0; i < 220; ++i) cut += "é";
  // The two leading blanks show that trimming comes before cutting: in the other order they would
  // use up two of the 220 characters and the detail would hold 218 letters.
  EXPECT_EQ(workspace_direct_record("  " + accented + "\n")["detail"], cut);
}

// A made-up process tree stands in for /proc, so the result does not depend on what runs on the
// machine. Of all the entries, 101 and 105 are the ones to be found.
TEST(BridgeProcessScan, OnlyHostProcessesNamedExactlyVelkBridge) {
  testing_support::TempDir proc;
  const auto add = [&](const std::string& pid, const std::string& comm, const std::string& cgroup) {
    fs::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "comm") << comm;
    std::ofstream(proc.path() / pid / "cgroup") << cgroup;
  };
  // The name ends in a newline, as the kernel writes it, so the exact match has to leave that
  // newline out of account.
  add("101", "velk-bridge\n", "0::/user.slice/user-1000.slice/session-2.scope\n");
  // The name matches here, but the control group lies below a systemd-nspawn machine: a process
  // inside a container does not count as the host's.
  add("102", "velk-bridge\n", "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload/system.slice/velk-relay.service\n");
  add("103", "velk-bridge-app\n", "0::/user.slice\n");
  add("104", "Velk-Bridge\n", "0::/user.slice\n");
  // The name matches, but "self" is not a process number, so the directory is passed over.
  add("self", "velk-bridge\n", "0::/user.slice\n");
  // A leading plus is accepted and gives 105, and an empty cgroup text does not rule the process
  // out.
  add("+105", "velk-bridge\n", "");
  add("-106", "velk-bridge\n", "");
  // 4294967296 is 2^32, one more than a 32-bit process number can hold. It must be rejected, not
  // wrapped round to 0.
  add("4294967296", "velk-bridge\n", "");
  fs::create_directories(proc.path() / "107");  // no comm: not the app
  std::vector<std::uint32_t> pids;
  for (const ProcessEntry& entry : linux_vb_processes(proc.path())) {
    pids.push_back(entry.pid);
    EXPECT_EQ(entry.exe, "");  // no exe link in the fixture
  }
  // Directory iteration has no fixed order, so the numbers are sorted before they are compared.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{101, 105}));
  // A process directory that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(linux_vb_processes(proc.path() / "missing").empty());
}

TEST(BridgeHealth, OnlyTheFiveCountingRecordsDecide) {
  // Builds seven passing records, then replaces the ok member of those named in the overrides, so
  // each row states just its difference from a healthy report.
  const auto records = [](json overrides) {
    json checks = json::object();
    for (const char* key :
         {"process", "direct_api", "discovery_file", "embedded", "liveness_beacon", "workspace_direct", "relay"}) {
      checks[key] = {{"ok", true}, {"test", key}, {"detail", ""}};
    }
    for (auto& [key, value] : overrides.items()) checks[key]["ok"] = value;
    return checks;
  };
  const struct {
    json overrides;
    // Discovery file and liveness beacon may both fail without changing the verdict. For the
    // records that count, nothing but the JSON boolean true passes: the text "true", the number 1
    // and null each turn it false.
    bool overall;
  } cases[] = {
      {json::object(), true},
      {{{"discovery_file", false}, {"liveness_beacon", false}}, true},
      {{{"relay", false}}, false},
      {{{"embedded", "true"}}, false},
      {{{"process", 1}}, false},
      {{{"workspace_direct", nullptr}}, false},
  };
  for (const auto& c : cases) {
    const json report = health_report(records(c.overrides));
    EXPECT_EQ(report["ok"], c.overall) << c.overrides.dump();
    EXPECT_EQ(report["overall_ok"], c.overall) << c.overrides.dump();
    EXPECT_EQ(report["test"], "health");
    // The records that do not decide are still reported, so all seven stay in the report whatever
    // the verdict.
    EXPECT_EQ(report["checks"].size(), 7u);
  }
  const json report = health_report(records(json::object()));
  // Arrays compare in order, so the related paths must follow this sequence, with dashes where the
  // record keys have underscores.
  EXPECT_EQ(report["_hints"]["related"],
            json({"/vd/process", "/vd/direct-api", "/vd/discovery-file", "/vd/embedded", "/vd/liveness-beacon",
                  "/vd/workspace-direct", "/vd/relay"}));
  // This pins the note's length in bytes, not its words: an edit that changes the length needs a
  // new number here.
  EXPECT_EQ(report["_hints"]["note"].get<std::string>().size(), 205u);
}

// Whole numbers from zero up are held between 500 ms and 600,000 ms, so 0 becomes 500. A missing,
// negative, fractional, text or null value is not clamped but replaced by the default of 15,000
// ms.
TEST(BridgeRoutes, TheVerbTimeOutIsHeldToItsBounds) {
  const struct {
    json body;
    long long ms;
  } cases[] = {
      {json::object(), 15'000},           {{{"timeoutMs", 100}}, 500},         {{{"timeoutMs", 0}}, 500},
      {{{"timeoutMs", 10'000'000}}, 600'000}, {{{"timeoutMs", 2500}}, 2500},   {{{"timeoutMs", -1}}, 15'000},
      {{{"timeoutMs", "5000"}}, 15'000},  {{{"timeoutMs", 2500.5}}, 15'000},   {{{"timeoutMs", nullptr}}, 15'000},
  };
  for (const auto& c : cases) EXPECT_EQ(verb_timeout(c.body).count(), c.ms) << c.body.dump();
}

// The hours in the reason are the seconds divided by 3600 and rounded: 5400 is 1.5 and reads 2,
// 1200 is about 0.33 and reads 0. The seconds themselves are sent unrounded. A text or a
// floating-point number, even 5400.0, falls back to 3600. Permanent must be the boolean true; it
// then drops the duration.
TEST(BridgeRoutes, TheApprovalRequestNamesItsHours) {
  const struct {
    json body;
    json args;
  } cases[] = {
      {json::object(),
       {{"duration_secs", 3600}, {"reason", "The user asked for a 1-hour approval in Tessaren's Settings > Velk Bridge."}}},
      {{{"duration_secs", 5400}},
       {{"duration_secs", 5400}, {"reason", "The user asked for a 2-hour approval in Tessaren's Settings > Velk Bridge."}}},
      {{{"duration_secs", 1200}},
       {{"duration_secs", 1200}, {"reason", "The user asked for a 0-hour approval in Tessaren's Settings > Velk Bridge."}}},
      {{{"duration_secs", "60"}},
       {{"duration_secs", 3600}, {"reason", "The user asked for a 1-hour approval in Tessaren's Settings > Velk Bridge."}}},
      // Any whole number is the duration asked for, a negative one too (half an hour rounds away from zero).
      {{{"duration_secs", -5400}},
       {{"duration_secs", -5400}, {"reason", "The user asked for a -2-hour approval in Tessaren's Settings > Velk Bridge."}}},
      {{{"duration_secs", 5400.0}},
       {{"duration_secs", 3600}, {"reason", "The user asked for a 1-hour approval in Tessaren's Settings > Velk Bridge."}}},
      {{{"permanent", true}, {"duration_secs", 60}},
       {{"permanent", true}, {"reason", "The user asked for Auto mode in Tessaren's Settings > Velk Bridge."}}},
      {{{"permanent", "true"}, {"duration_secs", 7200}},
       {{"duration_secs", 7200}, {"reason", "The user asked for a 2-hour approval in Tessaren's Settings > Velk Bridge."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_request_args(c.body), c.args) << c.body.dump();
}

// A call that got no answer reads "failed", an answer that says no reads "REFUSED". The verb's own
// answer may sit as JSON text inside output: its ok false refuses even when the outer success is
// true, and its error is preferred to the outer one. Output that is not JSON is ignored. A success
// that is the text "false", or a false ok on the outer level, does not refuse.
TEST(BridgeOutcome, NotificationVerbResults) {
  // Longer than the 200 characters of a reason that the outcome keeps; the "REFUSED: " prefix is
  // not counted in them.
  const std::string long_reason(300, 'r');
  const struct {
    std::expected<json, std::string> result;
    std::string outcome;
  } cases[] = {
      {std::unexpected(std::string("no port")), "failed: no port"},
      {json{{"success", false}}, "REFUSED: refused"},
      {json{{"success", true}, {"output", R"({"ok":false,"error":"human_only"})"}}, "REFUSED: human_only"},
      {json{{"success", false}, {"error", "outer"}, {"output", R"({"error":"inner"})"}}, "REFUSED: inner"},
      {json{{"success", false}, {"error", "outer"}, {"output", "plain"}}, "REFUSED: outer"},
      {json{{"output", "not json"}}, "ok"},
      {json{{"success", "false"}}, "ok"},
      {json{{"ok", false}}, "ok"},
      {json{{"success", false}, {"error", long_reason}}, "REFUSED: " + std::string(200, 'r')},
      {json("text"), "ok"},
  };
  for (const auto& c : cases) {
    // The error may be read just when the expected holds no value, hence the choice in the failure
    // message.
    EXPECT_EQ(cloud::vb_outcome(c.result), c.outcome) << (c.result ? c.result->dump() : c.result.error());
  }
}

}  // namespace
}  // namespace td::bridge
