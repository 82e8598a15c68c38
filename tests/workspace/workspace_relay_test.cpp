// The relay's ports file, its health record, the probes as commands in the workspace, the one
// restart with its re-checks and rate-limited diagnostic dump, and GET /vb/relay over real HTTP.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "fake_tools.h"
#include "support/test_clock.h"
#include "workspace/services/scripts.h"
#include "workspace/services/workspace_relay.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::count_of;
using testing::WorkspaceEnv;

// These commands are compared as exact text, both in the expected lists and by the fake workspace
// when it picks an answer, so a change to the relay's commands has to be made here too. With
// errors discarded, a missing file reads as empty output.
constexpr const char* kCat = "timeout 3 cat ~/.velk/cli-relay-ports.json 2>/dev/null";
std::string status_probe(int port) {
  // The doubled braces are fmt's escape for single ones, so curl receives %{http_code} and prints
  // the status code alone; without a connection it prints 000.
  return fmt::format("timeout 4 curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/health 2>/dev/null", port);
}
std::string body_probe(int port) {
  // Keeps the first line only, so the health answer has to fit on one line.
  return fmt::format("timeout 6 curl -s http://127.0.0.1:{}/health 2>&1 | head -1", port);
}
constexpr const char* kRestart =
    "systemctl reset-failed velk-relay.service 2>/dev/null; systemctl restart velk-relay.service 2>&1 | head -2";
constexpr const char* kStatus = "systemctl is-active velk-relay.service 2>&1 | head -1";
// The diagnostic dump as it runs in the machine: the embedded script, whole.
const std::string kDump(scripts::relay_dump());

TEST(RelayPorts, TheFileGivesBothPortsOrBothDefaults) {
  // Guards the comparisons with kDump below: an empty or wrong script would otherwise go
  // unnoticed.
  ASSERT_NE(kDump.find("echo \"listening: "), std::string::npos);
  struct Case {
    const char* file;
    RelayPorts want;
  };
  const RelayPorts defaults{8765, 8766};
  // One unusable port discards both, so a pair is never half file and half default. Integers are
  // cut to 16 bits before the zero check: 70000 - 65536 gives 4464, 65536 gives 0 and so the
  // defaults, and the largest unsigned 64-bit value gives 65535. One more than that no longer fits
  // an integer and is refused, as are fractions, exponents, strings and negative numbers.
  const Case cases[] = {
      {"", defaults},
      {"  {\"ws\": 9000, \"http\": 9100, \"pid\": 4}\n", {9000, 9100}},
      {R"({"ws": 9001})", defaults},
      {R"({"ws": 0, "http": 9100})", defaults},
      {R"({"ws": "9000", "http": 9100})", defaults},
      {R"({"ws": -1, "http": 9100})", defaults},
      {R"({"ws": 8765.5, "http": 9100})", defaults},
      {R"({"ws": 9e3, "http": 9100})", defaults},
      {R"({"ws": 70000, "http": 8766})", {4464, 8766}},
      {R"({"ws": 65536, "http": 8766})", defaults},
      {R"({"ws": 18446744073709551615, "http": 8766})", {65535, 8766}},
      {R"({"ws": 18446744073709551616, "http": 8766})", defaults},
      {R"({"ws": 9000, "http": 9100} trailing)", defaults},
      {R"([9000, 9100])", defaults},
      {"not json", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_ports(c.file), c.want) << c.file;
}

TEST(RelayPorts, TheRecordCountsClientsFromTheHealthAnswer) {
  const RelayPorts defaults;
  // The relay did answer here, yet ok is false: it tells whether a client is connected, not
  // whether the relay is up.
  const json none = relay_record(defaults, R"({"connectedClients": 0})");
  EXPECT_EQ(none, (json{{"ok", false},
                        {"test", "relay"},
                        {"connected_clients", 0},
                        {"raw", {{"connectedClients", 0}}},
                        {"channel", "VB → workspace relay :8765/:8766"},
                        {"detail", "workspace relay :8766 connectedClients=0"}}));
  // Members in ascending order, as every answer of these routes lists them.
  EXPECT_EQ(none.dump(), R"({"channel":"VB → workspace relay :8765/:8766","connected_clients":0,)"
                         R"("detail":"workspace relay :8766 connectedClients=0","ok":false,)"
                         R"("raw":{"connectedClients":0},"test":"relay"})");

  // Surrounding blanks and a line ending must not spoil the parse, and members other than the
  // count pass through in raw. The ports given here show up in the channel and the detail.
  const json two = relay_record({9000, 9100}, " {\"connectedClients\": 2, \"uptime\": 12}\r\n");
  EXPECT_EQ(two["ok"], true);
  EXPECT_EQ(two["connected_clients"], 2);
  EXPECT_EQ(two["raw"], (json{{"connectedClients", 2}, {"uptime", 12}}));
  EXPECT_EQ(two["channel"], "VB → workspace relay :9000/:9100");
  EXPECT_EQ(two["detail"], "workspace relay :9100 connectedClients=2");

  struct Case {
    const char* line;
    std::int64_t clients;
    json raw;
  };
  // The count is taken from integers that fit a signed 64-bit value; 9223372036854775808 is one
  // too many and counts as 0, while the lowest negative value fits. Whatever parses is still kept
  // in raw, even an array, and text that does not parse becomes an empty object.
  const Case cases[] = {
      {"<html><body>502 Bad Gateway</body></html>", 0, json::object()},
      {"", 0, json::object()},
      {R"({"connectedClients": -3})", -3, {{"connectedClients", -3}}},
      {R"({"connectedClients": 1.5})", 0, {{"connectedClients", 1.5}}},
      {R"({"connectedClients": "4"})", 0, {{"connectedClients", "4"}}},
      {R"({"connectedClients": 9223372036854775808})", 0, {{"connectedClients", 9223372036854775808ULL}}},
      {R"({"connectedClients": -9223372036854775808})", INT64_MIN, {{"connectedClients", INT64_MIN}}},
      {"[1]", 0, json::array({1})},
  };
  for (const auto& c : cases) {
    const json record = relay_record(defaults, c.line);
    EXPECT_EQ(record["connected_clients"], c.clients) << c.line;
    // A negative count is passed on as it stands but does not make the record ok.
    EXPECT_EQ(record["ok"], c.clients > 0) << c.line;
    EXPECT_EQ(record["raw"], c.raw) << c.line;
    EXPECT_EQ(record["detail"], fmt::format("workspace relay :8766 connectedClients={}", c.clients)) << c.line;
  }
}

// A workspace of scripted answers: the ports file, a queue of /health status codes (the last one
// repeats), the health body line and the root commands' answers; every command is recorded.
struct FakeWorkspace {
  // Held by both command functions while they record a call and choose its answer.
  std::mutex lock;
  std::expected<std::string, std::string> ports_file = std::unexpected("workspace stopped");
  // Must never be empty, since the status probe reads the front without checking. The default
  // means that nothing answers.
  std::deque<std::string> statuses{"000"};
  std::expected<std::string, std::string> health_line = std::unexpected("workspace stopped");
  std::expected<std::string, std::string> status_answer = std::string("failed\n");
  std::expected<std::string, std::string> dump_answer = std::string("unit: velk-bridge-cli serve\n");
  // Ports the file holds from the restart on, when set.
  std::optional<std::string> ports_after_restart;
  std::vector<std::string> velk;
  std::vector<std::string> root;

  // Both functions capture this object by pointer, so it must outlive whatever holds the result.
  RelayExec exec() {
    return RelayExec{
        .as_velk = [this](const std::string& command) -> std::expected<std::string, std::string> {
          std::lock_guard guard(lock);
          velk.push_back(command);
          if (command == kCat) return ports_file;
          // The status probe is recognised by its curl option, whatever port it asks about. It has
          // to be told apart here, because every other command falls through to the health line.
          if (command.find("-w '%{http_code}'") != std::string::npos) {
            std::string status = statuses.front();
            // The last status stays in the queue, so one entry describes a relay whose state never
            // changes.
            if (statuses.size() > 1) statuses.pop_front();
            return status;
          }
          return health_line;
        },
        .as_root = [this](const std::string& command) -> std::expected<std::string, std::string> {
          std::lock_guard guard(lock);
          root.push_back(command);
          // The file changes at the moment of the restart, so a relay that read its ports just
          // once, before it, would go on probing the old ones.
          if (command == kRestart && ports_after_restart) ports_file = *ports_after_restart;
          if (command == kStatus) return status_answer;
          if (command == kDump) return dump_answer;
          return std::string();
        },
    };
  }
};

TEST(RelayProbes, EachOperationRunsItsCommandsAsTheWorkUser) {
  FakeWorkspace ws;
  test::TestClock clock;
  WorkspaceRelay relay({.exec = ws.exec(), .clock = clock});
  auto discover_relay_ports = [&] { return relay.discover_ports(); };
  auto discover_relay_ports_checked = [&] { return relay.discover_ports_checked(); };
  auto check_relay = [&] { return relay.check(); };

  // A stopped workspace: every command fails, and every answer reads as the relay not there.
  EXPECT_EQ(discover_relay_ports(), (RelayPorts{8765, 8766}));
  EXPECT_EQ(discover_relay_ports_checked(), (CheckedRelayPorts{8765, 8766, false}));
  const json stopped = check_relay();
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["raw"], json::object());
  // The five commands belong to three calls: plain discovery reads the file, checked discovery
  // also probes the status, and the check reads the file again before fetching the body. With the
  // file unreadable, the probes go to the default port 8766.
  EXPECT_EQ(ws.velk, (std::vector<std::string>{kCat, kCat, status_probe(8766), kCat, body_probe(8766)}));
  EXPECT_TRUE(ws.root.empty());

  ws.velk.clear();
  ws.ports_file = R"({"ws": 9000, "http": 9100})";
  // Blanks around the code must be ignored; the loop below shows that apart from those it has to
  // be exactly 200.
  ws.statuses = {" 200\n"};
  ws.health_line = R"({"connectedClients": 1})";
  EXPECT_EQ(discover_relay_ports_checked(), (CheckedRelayPorts{9000, 9100, true}));
  const json up = check_relay();
  EXPECT_EQ(up["ok"], true);
  EXPECT_EQ(up["detail"], "workspace relay :9100 connectedClients=1");
  EXPECT_EQ(ws.velk, (std::vector<std::string>{kCat, status_probe(9100), kCat, body_probe(9100)}));

  // Something listens but answers 503, or the probe printed more than the code: not answering.
  for (const char* status : {"503", "2000", "200 OK", ""}) {
    ws.statuses = {status};
    EXPECT_FALSE(discover_relay_ports_checked().answers) << status;
  }
}

// A relay of its own on a test clock whose waits pass at once; every /health status probe notes
// the clock's time, so the gaps between probes are the pauses the relay waited.
class RelayRestart : public ::testing::Test {
 protected:
  // Takes the log's size as noted before a call and returns what was written since, so earlier
  // calls do not count.
  std::string log_since(size_t at) const { return env.log().substr(at); }
  RelayExec timed_exec() {
    RelayExec exec = ws.exec();
    // The capture keeps a copy of the original function, because exec.as_velk is replaced by this
    // wrapper in the same statement.
    exec.as_velk = [this, inner = exec.as_velk](const std::string& command) {
      if (command.find("-w '%{http_code}'") != std::string::npos) probed_at.push_back(clock.now());
      return inner(command);
    };
    return exec;
  }
  // The non-zero gaps between the status probes since the last call.
  std::vector<std::chrono::milliseconds> pauses() {
    std::vector<std::chrono::milliseconds> gaps;
    for (size_t i = 1; i < probed_at.size(); ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(probed_at[i] - probed_at[i - 1]);
      // Zero gaps are dropped, so probes that follow each other without a wait leave no entry.
      if (gap > std::chrono::milliseconds::zero()) gaps.push_back(gap);
    }
    // Starting empty again keeps the time between two calls from being taken for a pause.
    probed_at.clear();
    return gaps;
  }
  CheckedRelayPorts ensure_relay_alive() { return relay.ensure_alive(); }

  WorkspaceEnv env;
  FakeWorkspace ws;
  test::TestClock clock;
  std::vector<base::TimePoint> probed_at;
  // Has to stay the last member: its initializer calls timed_exec, which uses the members above,
  // and the wrapper goes on writing to probed_at. Declared last, it is also destroyed first.
  WorkspaceRelay relay{{.exec = timed_exec(), .clock = clock}};
};

TEST_F(RelayRestart, AnAnsweringRelayCostsOneCheckAndNothingAsRoot) {
  ws.statuses = {"200"};
  EXPECT_EQ(ensure_relay_alive(), (CheckedRelayPorts{8765, 8766, true}));
  EXPECT_TRUE(ws.root.empty());
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(env.log().find("[vd-relay]"), std::string::npos) << env.log();
}

TEST_F(RelayRestart, ARelayBackAtTheThirdRecheckIsReportedOnItsNewPorts) {
  // The first entry answers the check before the restart and the other three answer the re-checks,
  // so the relay is back at the third.
  ws.statuses = {"000", "000", "000", "200"};
  ws.ports_file = "";
  ws.ports_after_restart = R"({"ws": 9200, "http": 9300})";
  EXPECT_EQ(ensure_relay_alive(), (CheckedRelayPorts{9200, 9300, true}));
  EXPECT_EQ(ws.root, std::vector<std::string>{kRestart});
  // Each of the three re-checks is preceded by a wait of two seconds.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>(3, 2000ms)));
  // The two messages name different ports: the first is the default in use while the file was
  // blank, the second comes from the file as rewritten by the restart.
  const std::string log = env.log();
  EXPECT_NE(log.find("[vd-relay] relay :8766 not answering /health, restarting velk-relay.service once\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[vd-relay] relay recovered on :9300 after restart\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("STILL down"), std::string::npos) << log;
}

TEST_F(RelayRestart, ADeadRelayGetsOneRestartSevenRechecksAStatusAndOneDumpPerSpacing) {
  // 80 lines with blank ones between them and trailing blanks: 50 are logged, the blanks skipped.
  std::string dump;
  // Each round adds one line with trailing blanks, one of blanks only and one empty, so 240 lines
  // hold 80 with text.
  for (int i = 1; i <= 80; ++i) dump += fmt::format("line {}  \n   \n\n", i);
  ws.dump_answer = dump;
  // Longer than the log allows for the status, which is cut to 80 characters.
  ws.status_answer = std::string(120, 'x') + "\n";

  EXPECT_EQ(ensure_relay_alive(), (CheckedRelayPorts{8765, 8766, false}));
  EXPECT_EQ(ws.root, (std::vector<std::string>{kRestart, kStatus, kDump}));
  // Eight probes have seven gaps between them, but the last re-check follows the sixth without a
  // wait, so its zero gap is left out and six remain.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>(6, 2000ms)));
  // The first check, six re-checks and the seventh: two commands each.
  EXPECT_EQ(ws.velk.size(), 16u);
  std::string log = env.log();
  EXPECT_NE(log.find(fmt::format("[vd-relay] relay STILL down after restart (ws:8765 http:8766); status: {}\n",
                                  std::string(80, 'x'))),
            std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "[vd-relay] down detail: "), 50u);
  EXPECT_NE(log.find("[vd-relay] down detail: line 50\n"), std::string::npos);
  EXPECT_EQ(log.find("down detail: line 51"), std::string::npos);
  EXPECT_NE(log.find("[vd-relay] down detail: line 1\n"), std::string::npos) << log;

  // Five minutes on: restart and status again, but no dump.
  ws.root.clear();
  // The pauses move the clock as well: each call spends 12 s on them, so a dump in this call would
  // come 5 min 12 s after the first, which is too soon.
  clock.advance(5min);
  size_t at = env.log().size();
  EXPECT_FALSE(ensure_relay_alive().answers);
  EXPECT_EQ(ws.root, (std::vector<std::string>{kRestart, kStatus}));
  EXPECT_EQ(count_of(log_since(at), "STILL down"), 1u);
  EXPECT_EQ(count_of(log_since(at), "down detail"), 0u);

  // Ten minutes after the first dump: dumped again.
  ws.root.clear();
  // With a further five minutes and another 12 s of pauses, this dump comes 10 min 24 s after the
  // first and is allowed again.
  clock.advance(5min);
  at = env.log().size();
  EXPECT_FALSE(ensure_relay_alive().answers);
  EXPECT_EQ(ws.root, (std::vector<std::string>{kRestart, kStatus, kDump}));
  EXPECT_EQ(count_of(log_since(at), "down detail"), 50u);
}

TEST_F(RelayRestart, FailingRootCommandsAreLoggedInPlaceOfTheirOutput) {
  // Back only at the seventh re-check: still reported down in the log, but the result says alive.
  ws.statuses = {"000", "000", "000", "000", "000", "000", "000", "200"};
  ws.status_answer = std::unexpected("workspace is still booting, try again in a moment");
  ws.dump_answer = std::unexpected("the workspace did not answer within 120s");
  // The down message and the dump are written before the seventh re-check, so the log and the
  // returned value differ here on purpose.
  EXPECT_EQ(ensure_relay_alive(), (CheckedRelayPorts{8765, 8766, true}));
  const std::string log = env.log();
  EXPECT_NE(log.find("[vd-relay] relay STILL down after restart (ws:8765 http:8766); status: workspace is still "
                     "booting, try again in a moment\n"),
            std::string::npos)
      << log;
  // The error text takes the place of the dump and goes through the same logging, as a single
  // detail line.
  EXPECT_NE(log.find("[vd-relay] down detail: the workspace did not answer within 120s\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("recovered"), std::string::npos) << log;

  // A dump that failed still counts: the next one waits its turn.
  ws.root.clear();
  ws.statuses = {"000"};
  clock.advance(1min);
  EXPECT_FALSE(ensure_relay_alive().answers);
  // One minute is well within the spacing, so the failed dump is not tried again, although the
  // relay is down once more.
  EXPECT_EQ(std::count(ws.root.begin(), ws.root.end(), kDump), 0);
}

TEST(RelayRoute, GetVbRelayAnswersTheRecord) {
  FakeWorkspace ws;
  // Only the health line is set. The ports file still cannot be read, which is why the detail
  // below names the default port 8766.
  ws.health_line = R"({"connectedClients": 2, "version": "1.4"})";
  td::test::TestClock clock;
  // Declared before the harness, so it is still there while the harness is being torn down.
  WorkspaceRelay relay({.exec = ws.exec(), .clock = clock});
  td::test::DispatchHarness harness;
  install_relay_routes(relay);
  const auto reply = harness.get("/vb/relay");
  EXPECT_EQ(reply.status, 200);
  const json answer = reply.json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["connected_clients"], 2);
  // The version member has no field of its own in the record and must come through in raw
  // unchanged.
  EXPECT_EQ(answer["raw"], (json{{"connectedClients", 2}, {"version", "1.4"}}));
  EXPECT_EQ(answer["detail"], "workspace relay :8766 connectedClients=2");
  EXPECT_EQ(answer["test"], "relay");
}

}  // namespace
}  // namespace td::workspace
