/*
 * Checks how the uid behind a loopback connection is found and whether the access policy admits
 * it. PeerTable gives peer_uid socket tables written to a folder, so the expected uids are known
 * in advance. The PeerAccess tests that open real sockets connect and accept within the test
 * itself, then ask who owns the client's end. The last test builds control groups around a
 * sleeping process, runs curl from a chosen group and user against a server, and compares the exit
 * status and the log with each case. The work user's uid is process-wide, so the test that changes
 * it puts the default back.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/loopback_test_support.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kPeerAccessFolder = td::test::test_dir();

// Rows as the kernel writes them: addresses as the hex of their in-memory 32-bit words.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
    "   2: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
    // A socket already closed by its process: the kernel shows uid 0 and no inode.
    "   3: 0100007F:C354 0100007F:1F90 05 00000000:00000000 03:00000F4B 00000000     0        0 0 3\n";
// Each group of eight hex digits is one 32-bit word in little-endian order, so ::1 ends in
// 01000000 and the ffff of a mapped IPv4 address shows as FFFF0000. Ports are plain hex: C352 is
// 50002, C353 is 50003.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C352 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  4242        0 4 1\n"
    "   1: 0000000000000000FFFF00000100007F:C353 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  777        0 5 1\n";

class PeerTable : public ::testing::Test {
 protected:
  // The pid in the folder name keeps test processes that run at the same time apart. Each stream
  // is a temporary that closes at the end of its statement, so both tables are complete on disk
  // before a test body reads them.
  void SetUp() override {
    dir_ = td::test::test_dir() / ("proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tcp") << kTcp;
    std::ofstream(dir_ / "tcp6") << kTcp6;
  }
  std::filesystem::path dir_;
};

TEST_F(PeerTable, FindsTheOtherEndOfAConnection) {
  // Port 8080 is 1F90 in the tables. The wanted row is the client's own, with the client as local
  // and the server as remote address: 50000 is C350, which is row 1 with uid 1001.
  tcp::endpoint server(make_address("127.0.0.1"), 8080);
  EXPECT_EQ(td::net::peer_uid(server, {make_address("127.0.0.1"), 50000}, dir_), 1001u);
  EXPECT_EQ(td::net::peer_uid(server, {make_address("127.0.0.1"), 50001}, dir_), 65534u);
  // IPv6 loopback, and an IPv4 peer seen by a dual-stack listener.
  EXPECT_EQ(td::net::peer_uid({make_address("::1"), 8080}, {make_address("::1"), 50002}, dir_), 4242u);
  EXPECT_EQ(td::net::peer_uid({make_address("::ffff:127.0.0.1"), 8080}, {make_address("::ffff:127.0.0.1"), 50003},
                              dir_),
            777u);
  // 50009 would be C359, which no row has, so the lookup must fail instead of falling back to the
  // listener's row with uid 0.
  EXPECT_FALSE(td::net::peer_uid(server, {make_address("127.0.0.1"), 50009}, dir_).has_value());
  // Row 3 (C354) shows uid 0 with inode 0. Taking that uid at its word would turn a closed socket
  // into root, which the policy allows, so the lookup must report an error.
  auto closed = td::net::peer_uid(server, {make_address("127.0.0.1"), 50004}, dir_);
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().find("closed its socket"), std::string::npos);
  EXPECT_FALSE(td::net::peer_uid(server, {make_address("127.0.0.1"), 50000}, dir_ / "missing").has_value());
}

TEST(PeerAccess, AllowsDesktopUserRootAndWorkUser) {
  td::net::AccessPolicy policy;
  EXPECT_TRUE(td::net::uid_allowed(policy, ::getuid()));
  EXPECT_TRUE(td::net::uid_allowed(policy, 0));
  EXPECT_TRUE(td::net::uid_allowed(policy, td::net::kDefaultWorkUserUid));
  EXPECT_FALSE(td::net::uid_allowed(policy, 65534));
  // Setting a uid replaces the earlier one: 2002 is now accepted and the default, 1001, no longer
  // is.
  td::net::set_work_user_uid(2002);
  EXPECT_TRUE(td::net::uid_allowed(policy, 2002));
  EXPECT_FALSE(td::net::uid_allowed(policy, 1001));
  td::net::set_work_user_uid(td::net::kDefaultWorkUserUid);
}

TEST(PeerAccess, RealLoopbackConnectionIsOurs) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // The kernel completes the connection into the listener's queue, so this blocking connect
  // returns before accept is called and one thread is enough.
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto uid = td::net::check_peer(td::net::AccessPolicy{}, accepted);
  ASSERT_TRUE(uid.has_value()) << uid.error();
  EXPECT_EQ(*uid, ::getuid());
}

// The v2 control group tree, where this process may make groups of its own (root).
std::optional<std::filesystem::path> writable_cgroup2() {
  for (const char* dir : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    std::error_code ec;
    // A v2 group directory has a cgroup.procs file even at its root. Where v1 and v2 are mounted
    // side by side, the v2 tree is the "unified" folder, hence the second candidate.
    if (std::filesystem::exists(std::filesystem::path(dir) / "cgroup.procs", ec) && ::access(dir, W_OK) == 0) {
      return std::filesystem::path(dir);
    }
  }
  return std::nullopt;
}

std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // The v2 entry has hierarchy number 0 and no controller names: "0::/user.slice" gives
    // "/user.slice". The result is empty when there is no such entry.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

TEST(PeerAccess, TheKernelAnswersForTheConnectionsOwnSocket) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // The accepted socket's remote end is the client's local end, so this order asks for the
  // client's socket. The outer result carries a failed query, the inner optional a query that
  // found no socket.
  auto owner = td::net::find_socket_owner(accepted.remote_endpoint(), accepted.local_endpoint());
  ASSERT_TRUE(owner.has_value()) << owner.error();
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ((*owner)->uid, ::getuid());
  struct stat socket_file {};
  ASSERT_EQ(::fstat(client.native_handle(), &socket_file), 0);
  EXPECT_EQ((*owner)->inode, socket_file.st_ino);
  if (auto tree = writable_cgroup2()) {
    struct stat group {};
    // A v2 group's id is the inode of its directory. relative_path drops the leading slash;
    // without that, joining an absolute path would discard the tree's prefix.
    ASSERT_EQ(::stat((*tree / std::filesystem::path(own_cgroup()).relative_path()).c_str(), &group), 0);
    EXPECT_EQ((*owner)->cgroup, group.st_ino);
  }

  // Nothing answers for ports no socket has.
  auto none = td::net::find_socket_owner({make_address("127.0.0.1"), 1}, accepted.local_endpoint());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  // A peer that closed before it was looked at has no owner left to trust.
  client.close();
  // The accepted end is still open and knows its remote address, so the refusal comes from the
  // state of the client's socket.
  auto after = td::net::check_peer(td::net::AccessPolicy{}, accepted);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().find("closed its socket"), std::string::npos) << after.error();
}

// A stand-in workspace machine: a group of its own with the leader in init.scope and room for
// the machine's other processes, as nspawn and the machine's init lay it out.
class StandInMachine {
 public:
  explicit StandInMachine(const std::filesystem::path& tree)
      : root_(tree / fmt::format("td-machine-test-{}", ::getpid())) {
    std::filesystem::create_directories(root_ / "init.scope");
    std::filesystem::create_directories(root_ / "payload" / "system.slice");
    // The child only sleeps; it is there to give the machine a leader pid whose control group can
    // be looked up.
    leader_ = ::fork();
    if (leader_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Writing a pid to cgroup.procs moves that process into the group. The leader sits in
    // init.scope, a sibling of payload, so the two share only the machine's root group.
    std::ofstream(root_ / "init.scope" / "cgroup.procs") << leader_;
  }
  ~StandInMachine() {
    ::kill(leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
    // The kernel removes a group only when it has no processes and no child groups, so the leader
    // is killed and reaped first and the groups go from the innermost outwards. The empty name
    // stands for the root group itself.
    for (const char* group : {"init.scope", "payload/system.slice", "payload", ""}) {
      ::rmdir((root_ / group).c_str());
    }
  }
  pid_t leader() const { return leader_; }
  std::filesystem::path group(const std::string& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
  pid_t leader_ = -1;
};

// curl as the given user from the given control group (none: where the test runs); its exit
// status (0 only when an answer came).
int curl_as(uid_t uid, const std::optional<std::filesystem::path>& group, const std::string& url) {
  // The single quotes below leave $$ to the inner shell, which moves itself while it is still
  // root. The exec calls then keep that pid, so curl runs in the chosen group after setpriv has
  // changed the user.
  std::string move = group ? fmt::format("echo $$ > {}/cgroup.procs && ", group->string()) : "";
  std::string line = fmt::format(
      "sh -c '{}exec setpriv --reuid={} --regid={} --clear-groups curl -s -m 10 -o /dev/null {}' >/dev/null 2>&1",
      move, uid, uid, url);
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerAccess, TheWorkUserIsTrustedOnlyFromInsideTheWorkspaceMachine) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root and setpriv to run a client as another user";
  auto tree = writable_cgroup2();
  if (!tree) GTEST_SKIP() << "needs a writable cgroup v2 tree for a stand-in machine";
  StandInMachine machine(*tree);
  const uid_t work = td::net::kDefaultWorkUserUid;

  struct Case {
    const char* what;
    uid_t uid;
    std::optional<std::string> group;  // the client's group inside the machine; none: the host's
    bool machine_runs;
    std::string refusal;  // empty: answered
  } cases[] = {
      {"work user inside the machine", work, "payload/system.slice", true, ""},
      {"work user in the machine's own group", work, "payload", true, ""},
      {"work user on the host", work, std::nullopt, true, "uid 1001 is not allowed outside the workspace machine"},
      {"work user, no machine", work, "payload", false,
       "uid 1001 is not allowed while the workspace machine is not running"},
      {"another user inside the machine", 65534, "payload", true, "uid 65534 is not allowed"},
  };
  for (const Case& c : cases) {
    td::net::ServerOptions options;
    // The tag carries the case's name, so a refusal logged for an earlier case cannot satisfy the
    // wait below.
    options.log_tag = fmt::format("[peer-test {}]", c.what);
    pid_t leader = machine.leader();
    bool runs = c.machine_runs;
    // With runs false no leader is reported although the sleeping process is alive, which plays a
    // stopped machine while its groups stay in place for curl.
    options.access.workspace_leader = [leader, runs]() -> std::optional<pid_t> {
      if (!runs) return std::nullopt;
      return leader;
    };
    td::test::TestServer server(
        [](td::net::Request) -> boost::asio::awaitable<td::net::HandlerResult> {
          co_return td::net::Response::text(200, "ok");
        },
        options);
    std::optional<std::filesystem::path> group;
    if (c.group) group = machine.group(*c.group);
    int exit = curl_as(c.uid, group, server.url("/"));
    if (c.refusal.empty()) {
      EXPECT_EQ(exit, 0) << c.what;
    } else {
      EXPECT_NE(exit, 0) << c.what;
      // The refusal line is awaited first, so that the search for the reason reads a log which
      // already holds this case's entry.
      EXPECT_TRUE(td::test::wait_for_log(options.log_tag + " refused connection from 127.0.0.1:")) << c.what;
      EXPECT_NE(td::test::log_text().find(c.refusal), std::string::npos) << c.what;
    }
  }
}

}  // namespace
