#include "core/workspace/exec/extension_ports.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/machine_leader.h"
#include "net/listener_trust.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"
#include "workspace/extension_standin.h"

namespace td::workspace::testing {
namespace {

class Discovery : public ExtensionClientTest {
 protected:
  // The page names a host by the JSON text the query gives.
  void page_says(std::optional<std::string> text) {
    // The text is captured by value because the installed hook is called after page_says has
    // returned. The time limit is ignored, as the answer is ready at once.
    settings_.workbench_host_query = [text](std::chrono::milliseconds) { return text; };
    apply();
  }
};

TEST(PortFile, LastLineNamesThePort) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  };
  // The last line that is not blank decides alone: 8821 followed by 8822 gives 8822, but 8821
  // followed by text that is not JSON gives nothing rather than going back to 8821. Range matters
  // because the result is a uint16_t: a bare cast would turn 70000 into 4464 and -1 into 65535,
  // both plausible ports.
  for (const auto& c : std::vector<Case>{
           {"{\"port\":8823}", 8823},
           {"  {\"port\": 9001, \"pid\": 4}\n\n", 9001},
           {"{\"port\":8821}\n{\"port\":8822}\n", 8822},
           {"{\"port\":8821}\nnot json", std::nullopt},
           {"{\"port\":-1}", std::nullopt},
           {"{\"port\":70000}", std::nullopt},
           {"{\"port\":\"8821\"}", std::nullopt},
           {"[8821]", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(port_from_port_file(c.text), c.port) << c.text;
  }
}

TEST(PortFile, NewestIsGreatestStartTimeLastOfEquals) {
  // Start times compare as text, so "b" beats "a" and the empty string. Ports 1 and 3 tie on "b",
  // and the later entry wins.
  std::vector<LiveHost> hosts{{1, "b"}, {2, ""}, {3, "b"}, {4, "a"}};
  EXPECT_EQ(newest_host(hosts)->port, 3);
  // A text that continues another is the greater one, so "2026-01-02" beats "2026-01".
  std::vector<LiveHost> prefix{{1, "2026-01"}, {2, "2026-01-02"}};
  EXPECT_EQ(newest_host(prefix)->port, 2);
  // An empty list gives a null pointer, so a caller has to check before it reads the port.
  EXPECT_EQ(newest_host({}), nullptr);
}

TEST_F(Discovery, NoHostFallsBackToTheFirstCandidateForAShortTime) {
  auto& host = start();  // not yet among the candidates
  // The installed settings hold the clock beyond the end of this test body, until TearDown resets
  // the client, so the time lives in shared ownership and not on the stack. It is atomic so that
  // another thread may read it while the test moves it.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  settings_.now = [now] { return now->load(); };
  settings_.fallback_ttl = 500ms;
  apply();
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]);
  // The host becomes a fourth candidate. Installing the changed settings does not drop the cached
  // answer, which is why the next lookup still gives the first candidate.
  settings_.candidates.push_back(host.port());
  apply();
  // Within the fallback's lifetime the answer is reused without probing.
  now->store(now->load() + 499ms);
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]);
  EXPECT_TRUE(host.requests_to("/health").empty());
  // 499 ms plus 1 ms is exactly the 500 ms lifetime, so an answer as old as the limit has already
  // expired.
  now->store(now->load() + 1ms);
  EXPECT_EQ(velk_vscode_port(), host.port());
}

TEST_F(Discovery, OneLiveHostIsChosenAndCached) {
  // start_on may pick the candidate again when another process took its port, so the tests read
  // settings_.candidates after it returns.
  auto& host = start_on(2);
  EXPECT_EQ(velk_vscode_port(), host.port());
  host.stop();
  // The host is gone, yet its port is still the answer, since a cached choice is not probed again.
  // Only after the cache is cleared does the lookup find nothing live and fall back to the first
  // candidate.
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[2]);
  clear_velk_vscode_port_cache();
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]);
}

TEST_F(Discovery, HostsThatDoNotCountAsLive) {
  start_on(0, {.detached = true});
  start_on(1, {.extension_name = "other-extension"});
  auto& failing = start_on(2);
  // The body alone would pass, so this case shows that the status has to be good as well.
  failing.behave("/health", {{"status", 503}, {"body", "{\"extension\":\"velk-vscode\"}"}});
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]);  // the fallback, nothing live
  clear_velk_vscode_port_cache();
  // Here the status is good and the name occurs in the text, but the body has to parse as JSON.
  failing.behave("/health", {{"status", 200}, {"body", "velk-vscode but not JSON"}});
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]);
  clear_velk_vscode_port_cache();
  // Restoring the normal answer makes the same process count as live, which shows that its replies
  // ruled it out before and not its port or its place.
  failing.behave("/health");
  EXPECT_EQ(velk_vscode_port(), failing.port());
}

TEST_F(Discovery, PortFileNamesAHostOutsideTheCandidates) {
  auto& host = start();  // on a port of its own
  write_file(env_.root() / "port.json", "{\"port\":" + std::to_string(host.port()) + "}\n");
  EXPECT_EQ(velk_vscode_port(), host.port());
  ASSERT_EQ(host.requests_to("/health").size(), 1u);
}

TEST_F(Discovery, PortFileOfADeadPortIsTheFallback) {
  auto dead = free_port();
  write_file(env_.root() / "port.json", "{\"port\":" + std::to_string(dead) + "}");
  // With nothing live, the port named by the file comes before the first candidate as the
  // fallback.
  EXPECT_EQ(velk_vscode_port(), dead);
  clear_velk_vscode_port_cache();
  // A candidate named by the file is not probed a second time.
  write_file(env_.root() / "port.json", "{\"port\":" + std::to_string(settings_.candidates[1]) + "}");
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[1]);
}

TEST_F(Discovery, TwoHostsWithThePageNamingTheNewerStandsDownTheOlder) {
  auto& old_host = start_on(0, {.started_at = "2026-12-16T08:00:00Z"});
  auto& new_host = start_on(1, {.started_at = "2026-12-16T09:00:00Z"});
  page_says("{\"port\":" + std::to_string(new_host.port()) + "}");
  EXPECT_EQ(velk_vscode_port(), new_host.port());
  auto expected = fmt::format(
      "[velk-vscode] 2 hosts answer /health ({} started 2026-12-16T08:00:00Z; {} started 2026-12-16T09:00:00Z); "
      "using {} (the workbench page's own host)",
      old_host.port(), new_host.port(), new_host.port());
  EXPECT_EQ(count_of(env_.log(), expected), 1u) << env_.log();
  // The port is returned without waiting for the stand-down request, so the request and its log
  // line can be counted only after this.
  wait_for_stand_downs();
  ASSERT_EQ(old_host.requests_to("/standdown").size(), 1u);
  auto standdown = old_host.requests_to("/standdown").at(0);
  EXPECT_EQ(standdown["body"]["reason"],
            fmt::format("the workbench page's host is port {}; this host (started 2026-12-16T08:00:00Z) has no window",
                        new_host.port()));
  EXPECT_EQ(count_of(env_.log(), fmt::format("[velk-vscode] asked the stale host on port {} (started "
                                             "2026-12-16T08:00:00Z) to stand down: 200 OK",
                                             old_host.port())),
            1u)
      << env_.log();
  EXPECT_TRUE(new_host.requests_to("/standdown").empty());

  // The stale host has stepped aside; bring it back to check that the same situation is neither
  // logged nor stood down twice.
  old_host.behave("/health", {{"status", 200},
                              {"body", "{\"extension\":\"velk-vscode\",\"startedAt\":\"2026-12-16T08:00:00Z\"}"}});
  // Clearing the port cache forces a full discovery but leaves the client's memory of what it has
  // logged and whom it has asked, so both counts below stay at 1.
  clear_velk_vscode_port_cache();
  EXPECT_EQ(velk_vscode_port(), new_host.port());
  wait_for_stand_downs();
  EXPECT_EQ(count_of(env_.log(), expected), 1u);
  EXPECT_EQ(old_host.requests_to("/standdown").size(), 1u);
}

struct TwoHostCase {
  std::optional<std::string> page;  // "first", "second" or none
  std::string first_start, second_start;
  size_t chosen;
  std::string reason;
};

// Names the case in test listings (the default would print the raw bytes of the record).
void PrintTo(const TwoHostCase& c, std::ostream* out) {
  *out << "page=" << c.page.value_or("none") << " chosen=" << c.chosen;
}

class TwoHosts : public Discovery, public ::testing::WithParamInterface<TwoHostCase> {};

TEST_P(TwoHosts, ChooseByPageAndStartTimeWithoutStandingDown) {
  const auto& c = GetParam();
  auto& first = start_on(0, {.started_at = c.first_start});
  auto& second = start_on(1, {.started_at = c.second_start});
  if (c.page) page_says("{\"port\":" + std::to_string(*c.page == "first" ? first.port() : second.port()) + "}");
  uint16_t chosen = c.chosen == 0 ? first.port() : second.port();
  EXPECT_EQ(velk_vscode_port(), chosen);
  EXPECT_EQ(count_of(env_.log(), fmt::format("); using {} ({})", chosen, c.reason)), 1u) << env_.log();
  wait_for_stand_downs();
  EXPECT_TRUE(first.requests_to("/standdown").empty());
  EXPECT_TRUE(second.requests_to("/standdown").empty());
}

// In none of these cases is the page's host strictly newer than the other, so nobody is asked to
// stand down. Equal times without a page give the second host, the last of equals. A page naming
// the 08:00 host loses to the 09:00 one. With equal times the page settles the tie in favour of
// the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwoHosts,
    ::testing::Values(TwoHostCase{std::nullopt, "2026-12-16T09:00:00Z", "2026-12-16T09:00:00Z", 1,
                                  "the newest; the page has not named its host yet"},
                      TwoHostCase{"first", "2026-12-16T08:00:00Z", "2026-12-16T09:00:00Z", 1,
                                  "the newest; the page named an older host, so nothing is stood down"},
                      TwoHostCase{"first", "2026-12-16T09:00:00Z", "2026-12-16T09:00:00Z", 0,
                                  "the workbench page's own host"}));

TEST_F(Discovery, HostWithoutStartTimeLosesAndShowsAsQuestionMark) {
  auto& plain = start_on(0, {.started_at = "none"});
  auto& dated = start_on(1, {.started_at = "2026-12-16T09:00:00Z"});
  EXPECT_EQ(velk_vscode_port(), dated.port());
  EXPECT_EQ(count_of(env_.log(), fmt::format("({} started ?; {} started 2026-12-16T09:00:00Z)", plain.port(),
                                             dated.port())),
            1u)
      << env_.log();
}

TEST_F(Discovery, ListenersOutsideTheMachineGetNoRequestAndAreNamedOnce) {
  struct Case {
    const char* what;
    StandInPlace place;
    uid_t uid;
  };
  const std::vector<Case> cases = {
      {"another local user", StandInPlace::host_other_user, 65534},
      {"this process's user (root when the tests run as root)", StandInPlace::host, ::geteuid()},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    // Each case starts from fresh client state, so neither a cached port nor a listener already
    // named in the log carries over from the case before.
    reset_extension_client();
    apply();
    auto& squatter = start_on(0, {.place = c.place});
    EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]) << c.what;  // only as the fallback
    // The second lookup examines the listener again, yet it must not add a second log line.
    clear_velk_vscode_port_cache();
    EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]) << c.what;
    // No path is exempt, not even /health: the owner of the socket is judged before a byte is
    // sent.
    EXPECT_TRUE(squatter.requests().empty()) << c.what;
    // Named once for each listener (the earlier cases' lines are in the same log).
    EXPECT_EQ(count_of(env_.log(), fmt::format("[velk-vscode] port {} is held by pid ", squatter.port())), n + 1)
        << c.what << "\n" << env_.log();
    EXPECT_TRUE(env_.log().ends_with(
        fmt::format("uid {}, outside the workspace machine: nothing is sent there; workspace commands go through the "
                    "workspace helper\n",
                    c.uid)))
        << c.what << "\n" << env_.log();
    squatter.stop();
    standins_.clear();
  }
}

TEST_F(Discovery, TheMachinesOwnListenerIsUsedOnlyWhileTheMachineRuns) {
  auto& own = start_on(1);
  EXPECT_EQ(velk_vscode_port(), own.port());
  EXPECT_EQ(own.requests_to("/health").size(), 1u);

  // The leader's record names no live process: no machine, no trust.
  ExtensionSettings stopped = settings_;
  // Both record folders point to a path that does not exist, so no leader is found. The token
  // stays the same, which leaves the missing machine as the only difference.
  stopped.peers = std::make_shared<const ExtensionPeers>(ExtensionPeers::Boundaries{
      .records = {.machined = env_.root() / "none", .helper = env_.root() / "none"}, .token = settings_.peers->token()});
  extension_settings().install(stopped);
  clear_velk_vscode_port_cache();
  EXPECT_EQ(velk_vscode_port(), settings_.candidates[0]);
  EXPECT_EQ(own.requests_to("/health").size(), 1u);
  EXPECT_EQ(count_of(env_.log(), fmt::format("[velk-vscode] port {} is held by pid ", own.port())), 1u) << env_.log();
  EXPECT_EQ(count_of(env_.log(), "and the workspace machine is not running: nothing is sent there"), 1u) << env_.log();
  apply();
}

TEST_F(Discovery, ListeningSocketsComeFromTheKernel) {
  auto& host = start();
  const auto listeners = net::loopback_listeners(host.port());
  ASSERT_TRUE(listeners) << listeners.error();
  ASSERT_EQ(listeners->size(), 1u);
  // The expected user is 65534 when the tests run as root and the tests' own user otherwise.
  EXPECT_EQ(listeners->front().uid, TestMachine::shared().user());
  EXPECT_NE(listeners->front().inode, 0u);
  EXPECT_EQ(net::socket_holders(listeners->front().inode).size(), 1u);
  // The tables say the same.
  const auto from_tables = net::loopback_listeners(host.port(), "/proc/self/net");
  ASSERT_TRUE(from_tables) << from_tables.error();
  ASSERT_EQ(from_tables->size(), 1u);
  EXPECT_EQ(from_tables->front().inode, listeners->front().inode);
  // A port nobody listens on is a success with an empty list, not an error.
  EXPECT_TRUE(net::loopback_listeners(free_port())->empty());
}

// A scan of the processes that hold a socket can find a child the listener forked in the moment
// before the child closed what it inherited; by the time its namespaces are read it may have
// ended. Such a process is not who answers: only the holders that hold the socket still count.
TEST_F(Discovery, HoldersThatLetTheSocketGoSinceTheScanDoNotCount) {
  auto& own = start();
  const auto listeners = net::loopback_listeners(own.port());
  ASSERT_TRUE(listeners && listeners->size() == 1u);
  const net::SocketOwner& socket = listeners->front();
  const std::vector<pid_t> scanned = net::socket_holders(socket.inode);
  ASSERT_EQ(scanned.size(), 1u);
  const std::optional<pid_t> leader = machine_leader(settings_.peers->records());
  ASSERT_TRUE(leader);

  // A child that has ended: its mount namespace can no longer be read.
  const pid_t ended = ::fork();
  // _exit skips the static destructors and exit handlers the child inherited. A plain exit could
  // run the destructor of TestMachine, which ends the shared machine and removes its records.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // The child is reaped only at the end of the test, so its pid cannot pass to another process
  // while the cases use it.
  EXPECT_TRUE(eventually([&] { return process_gone(ended); }));
  // A host process listening on a socket of its own: it holds the socket it is judged on.
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor has to stay open through the cases, because they
  // depend on this process still holding the socket.
  boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto theirs = net::loopback_listeners(squatter.local_endpoint().port());
  ASSERT_TRUE(theirs && theirs->size() == 1u);

  struct Case {
    const char* what;
    // A reference into the listener lists above, which therefore have to outlive the cases.
    const net::SocketOwner& socket;
    std::vector<pid_t> holders;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the stand-in alone", socket, scanned, true},
      {"and a child that ended since the scan", socket, {scanned[0], ended}, true},
      {"the ended child found first", socket, {ended, scanned[0]}, true},
      {"and a host process that does not hold it", socket, {::getpid(), scanned[0]}, true},
      {"a host process that holds its own socket", theirs->front(), {::getpid()}, false},
      {"the stand-in beside a host process that holds the socket", theirs->front(), {scanned[0], ::getpid()}, false},
  };
  for (const Case& c : cases) {
    const net::ListenerVerdict verdict = net::judge_socket(c.socket, net::ListenerOwners::workspace, leader, c.holders);
    EXPECT_EQ(verdict.trusted, c.trusted) << c.what << ": " << verdict.holder;
    if (!c.trusted) {
      EXPECT_EQ(verdict.holder, fmt::format("pid {} (test_workspace), uid {}, outside the workspace machine",
                                            ::getpid(), ::geteuid()))
          << c.what;
    }
  }
  ::waitpid(ended, nullptr, 0);
}

}  // namespace
}  // namespace td::workspace::testing
