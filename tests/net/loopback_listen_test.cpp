// Both loopback families of a port, held together or not at all: a listener of ours that left
// [::1] to another account would hand it everything a page sends to "localhost".

#include "net/loopback_listen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "loopback_test_support.h"
#include "other_account_listener.h"

namespace {

namespace asio = boost::asio;
using td::net::bind_loopback;
using td::net::loopback_port_free;
using td::net::own_loopback_name;

TEST(LoopbackListen, BothFamiliesAreHeldAndTheRecordGoesWithThem) {
  asio::io_context context;
  std::uint16_t port = 0;
  {
    auto bound = bind_loopback(context.get_executor(), 0);
    ASSERT_TRUE(bound) << bound.error().text();
    port = bound->port;
    ASSERT_NE(port, 0);
    EXPECT_EQ(bound->v4.local_endpoint().port(), port);
    ASSERT_TRUE(bound->v6) << "this computer has ::1: the test's network has it";
    EXPECT_EQ(bound->v6->local_endpoint().port(), port);
    EXPECT_TRUE(bound->v6->local_endpoint().address().is_loopback());
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(own_loopback_name(name, port)) << name;
    EXPECT_FALSE(own_loopback_name("tessaren.example", port));
    // Ours, so not free; and a second bind of the same port fails on its first half.
    EXPECT_FALSE(loopback_port_free(port));
    auto again = bind_loopback(context.get_executor(), port);
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().foreign());
  }
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_FALSE(own_loopback_name(name, port)) << name;
  EXPECT_EQ(loopback_port_free(port), port);
  // Port 0: one the system picks, free of both families.
  const auto picked = td::net::loopback_port_trial(0);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_NE(*picked, 0);
  EXPECT_TRUE(loopback_port_free(*picked));
}

// A URL or origin is this process's while it holds the name the URL gives on the URL's port.
TEST(LoopbackListen, AUrlIsOursWhileItsNameOnItsPortIs) {
  asio::io_context context;
  auto bound = bind_loopback(context.get_executor(), 0);
  ASSERT_TRUE(bound) << bound.error().text();
  const std::uint16_t port = bound->port;
  for (const char* form : {"http://localhost:{}/", "http://127.0.0.1:{}", "https://localhost:{}/a?b", "http://[::1]:{}/"}) {
    EXPECT_TRUE(td::net::own_loopback_url(fmt::vformat(form, fmt::make_format_args(port)))) << form;
  }
  for (const std::string url : {std::string("http://localhost/"), fmt::format("ws://localhost:{}/", port),
                                fmt::format("http://example.com:{}/", port), std::string("not a url")}) {
    EXPECT_FALSE(td::net::own_loopback_url(url)) << url;
  }
  bound->held.reset();
  EXPECT_FALSE(td::net::own_loopback_url(fmt::format("http://localhost:{}/", port)));
}

TEST(LoopbackListen, APortWhoseEitherFamilyAnotherAccountHoldsIsNotUsedAndTheHolderIsNamed) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  struct Case {
    const char* name;
    bool v6;
  };
  for (const Case& c : {Case{"their [::1]", true}, Case{"their 127.0.0.1", false}}) {
    SCOPED_TRACE(c.name);
    td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 65534,
                                          td::test::ListenAt{.v6 = c.v6});
    const std::uint16_t port = theirs.port();
    ASSERT_NE(port, 0);
    asio::io_context context;
    auto bound = bind_loopback(context.get_executor(), port);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().foreign());
    EXPECT_NE(bound.error().text().find("uid 65534"), std::string::npos) << bound.error().text();
    EXPECT_NE(bound.error().text().find("Address already in use"), std::string::npos) << bound.error().text();
    EXPECT_FALSE(loopback_port_free(port));
    // The trial the start's port resolution is handed names the holder in its text.
    const auto trial = td::net::loopback_port_trial(port);
    ASSERT_FALSE(trial);
    EXPECT_NE(trial.error().find("(held by uid 65534"), std::string::npos) << trial.error();
    // Nothing of ours stays on the other family either.
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_FALSE(own_loopback_name(name, port)) << name;
    for (const auto& holder : td::net::loopback_port_holders(port)) EXPECT_EQ(holder.uid, 65534u);
  }
}

}  // namespace
