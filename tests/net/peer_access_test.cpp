#include <sys/types.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "net/loopback_test_support.h"
#include "net/peer_access.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

const auto& kEnv = td::test::test_dir();

// Rows as the kernel writes them: addresses as the hex of their in-memory 32-bit words.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
    "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
    "   2: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
    // A socket already closed by its process: the kernel shows uid 0 and no inode.
    "   3: 0100007F:C354 0100007F:1F90 05 00000000:00000000 03:00000F4B 00000000     0        0 0 3\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C352 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  4242        0 4 1\n"
    "   1: 0000000000000000FFFF00000100007F:C353 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  777        0 5 1\n";

class PeerTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = td::test::test_dir() / ("proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tcp") << kTcp;
    std::ofstream(dir_ / "tcp6") << kTcp6;
  }
  std::filesystem::path dir_;
};

TEST_F(PeerTable, FindsTheOtherEndOfAConnection) {
  tcp::endpoint server(make_address("127.0.0.1"), 8080);
  EXPECT_EQ(td::net::peer_uid(server, {make_address("127.0.0.1"), 50000}, dir_), 1001u);
  EXPECT_EQ(td::net::peer_uid(server, {make_address("127.0.0.1"), 50001}, dir_), 65534u);
  // IPv6 loopback, and an IPv4 peer seen by a dual-stack listener.
  EXPECT_EQ(td::net::peer_uid({make_address("::1"), 8080}, {make_address("::1"), 50002}, dir_), 4242u);
  EXPECT_EQ(td::net::peer_uid({make_address("::ffff:127.0.0.1"), 8080}, {make_address("::ffff:127.0.0.1"), 50003},
                              dir_),
            777u);
  EXPECT_FALSE(td::net::peer_uid(server, {make_address("127.0.0.1"), 50009}, dir_).has_value());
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
  td::net::set_work_user_uid(2002);
  EXPECT_TRUE(td::net::uid_allowed(policy, 2002));
  EXPECT_FALSE(td::net::uid_allowed(policy, 1001));
  td::net::set_work_user_uid(td::net::kDefaultWorkUserUid);
}

TEST(PeerAccess, RealLoopbackConnectionIsOurs) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto uid = td::net::check_peer(td::net::AccessPolicy{}, accepted);
  ASSERT_TRUE(uid.has_value()) << uid.error();
  EXPECT_EQ(*uid, ::getuid());
}

}  // namespace
