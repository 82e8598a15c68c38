#include "base/reuse_bind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/reuse_bind_async.h"

namespace td::base {
namespace {

UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(ReuseBindSync, PortZeroListensOnAChosenPortWithCloseOnExec) {
  auto l = reuse_bind_tcp_sync("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  auto port = local_port(l->get());
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(::fcntl(l->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(l->get(), F_GETFL) & O_NONBLOCK);
  UniqueFd client = connect_to(*port);
  UniqueFd served(::accept(l->get(), nullptr, nullptr));
  EXPECT_TRUE(served);
}

TEST(ReuseBindSync, BusyPortFailsAtBindWithTheAddressAsGiven) {
  auto held = reuse_bind_tcp_sync(uint16_t{0});
  ASSERT_TRUE(held);
  uint16_t port = *local_port(held->get());
  auto again = reuse_bind_tcp_sync(fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fmt::format("bind 127.0.0.1:{}: Address already in use", port));
  EXPECT_EQ(reuse_bind_tcp_sync(port).error(), again.error());
}

TEST(ReuseBindSync, PortInTimeWaitBindsAgain) {
  uint16_t port;
  {
    auto l = reuse_bind_tcp_sync(uint16_t{0});
    ASSERT_TRUE(l);
    port = *local_port(l->get());
    UniqueFd client = connect_to(port);
    UniqueFd served(::accept(l->get(), nullptr, nullptr));
    ASSERT_TRUE(served);
    served.reset();  // the listening side closes first and keeps the TIME_WAIT
    char byte;
    EXPECT_EQ(::read(client.get(), &byte, 1), 0);
  }
  auto rebound = reuse_bind_tcp_sync(port);
  EXPECT_TRUE(rebound) << rebound.error();
}

TEST(ReuseBindSync, TextThatIsNotASocketAddressFailsToParse) {
  for (const char* text : {"localhost:8770", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:80x", "1.2.3:80", "::1:80", "[::1]", ""}) {
    auto r = reuse_bind_tcp_sync(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("parse: ")) << text << " -> " << r.error();
  }
}

TEST(ReuseBindSync, IPv6AddressFailsAtBindOnTheIPv4Socket) {
  auto r = reuse_bind_tcp_sync("[::1]:0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bind [::1]:0: ")) << r.error();
}

TEST(ReuseBindAsync, AcceptsOnTheGivenRunTime) {
  boost::asio::io_context io;
  auto acceptor = reuse_bind_tcp(io, {boost::asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(acceptor) << acceptor.error();
  uint16_t port = acceptor->local_endpoint().port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(::fcntl(acceptor->native_handle(), F_GETFD) & FD_CLOEXEC);

  bool accepted = false;
  acceptor->async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket) {
    EXPECT_FALSE(ec) << ec.message();
    accepted = true;
  });
  UniqueFd client = connect_to(port);
  io.run();
  EXPECT_TRUE(accepted);
}

TEST(ReuseBindAsync, ErrorsNameTheStep) {
  boost::asio::io_context io;
  auto held = reuse_bind_tcp_sync(uint16_t{0});
  ASSERT_TRUE(held);
  uint16_t port = *local_port(held->get());
  auto busy = reuse_bind_tcp(io, {boost::asio::ip::address_v4::loopback(), port});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), fmt::format("bind 127.0.0.1:{}: Address already in use", port));

  auto v6 = reuse_bind_tcp(io, {boost::asio::ip::address_v6::loopback(), 0});
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().starts_with("bind [::1]:0: ")) << v6.error();
}

}  // namespace
}  // namespace td::base
