// The one judge of the fixed loopback ports we connect to: an answer is believed only from a
// listener of the desktop user's or the workspace's, and the proxy's watchdog only from its own.

#include "net/loopback_judge.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/tasks.h"
#include "loopback_test_support.h"
#include "net/http_client.h"
#include "net/io_threads.h"
#include "net/timed_websocket.h"
#include "other_account_listener.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using td::net::ConnectionEnds;

constexpr const char* kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A connection of ours to the port on the family's loopback address, and its two ends.
struct Connected {
  asio::io_context io;
  tcp::socket socket{io};
  ConnectionEnds ends;
  explicit Connected(std::uint16_t port, bool v6 = false) {
    const tcp::endpoint to(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback()),
                           port);
    boost::system::error_code ec;
    socket.connect(to, ec);
    if (!ec) ends = *td::net::connection_ends(socket);
  }
};

// The listener kinds the judges meet, on each family. "Ours" is a listener of this very process;
// "the user's" another process of the same account; "another account's" a process of uid 65534.
TEST(LoopbackJudge, EachListenerKindOnEachFamily) {
  td::net::reset_loopback_trust();
  struct Case {
    const char* name;
    std::optional<uid_t> other;  // none: this process's own listener
    bool v6;
    bool user_or_workspace;  // loopback_distrust lets it through
    bool own;                // own_listener_distrust lets it through
  };
  const uid_t self = ::getuid();
  const std::vector<Case> cases = {
      {"ours, 127.0.0.1", std::nullopt, false, true, true},
      {"ours, [::1]", std::nullopt, true, true, true},
      {"the user's, 127.0.0.1", self, false, true, false},
      {"the user's, [::1]", self, true, true, false},
      {"another account's, 127.0.0.1", 65534, false, false, false},
      {"another account's, [::1]", 65534, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other && *c.other != self && !td::test::can_switch_user()) {
      GTEST_SKIP() << "needs root to listen as another account";
    }
    std::optional<td::test::OtherAccountListener> theirs;
    td::test::OwnLoopbackPort ours;
    std::uint16_t port = ours.port();
    if (c.other) {
      ours.release();
      theirs.emplace(kAnswer, *c.other, td::test::ListenAt{.v6 = c.v6});
      port = theirs->port();
    }
    ASSERT_NE(port, 0);
    Connected connection(port, c.v6);
    ASSERT_NE(connection.ends.peer_port, 0);
    EXPECT_EQ(!td::net::loopback_distrust(connection.ends), c.user_or_workspace);
    std::string holder;
    EXPECT_EQ(!td::net::own_listener_distrust(connection.ends, &holder), c.own);
    if (c.other == 65534u) {
      EXPECT_NE(holder.find("uid 65534"), std::string::npos) << holder;
      EXPECT_NE(td::net::distrusted_listener(port).value_or("").find("uid 65534"), std::string::npos);
      EXPECT_TRUE(td::test::wait_for_log(fmt::format("[loopback] Port {} is held by ", port)));
    } else {
      EXPECT_EQ(td::net::distrusted_listener(port), std::nullopt);
    }
    // The plain probe of a fixed port (127.0.0.1): a connect that reached another account's
    // listener is none.
    const bool v4_listens = !c.other || !c.v6;
    EXPECT_EQ(td::net::trusted_loopback_connects(port, std::chrono::seconds(2)), c.user_or_workspace && v4_listens);
  }
}

// A connection still waiting in the queue of a listener of ours (nobody has accepted it) is ours:
// every listener on the port is this process's.
TEST(LoopbackJudge, AQueuedConnectionIsJudgedByTheListenersOnThePort) {
  td::test::OwnLoopbackPort ours;
  ASSERT_NE(ours.port(), 0);
  for (bool v6 : {false, true}) {
    Connected connection(ours.port(), v6);
    ASSERT_NE(connection.ends.peer_port, 0);
    EXPECT_EQ(td::net::own_listener_distrust(connection.ends), std::nullopt);
    EXPECT_EQ(td::net::loopback_distrust(connection.ends), std::nullopt);
  }
}

// A refusal is told once for each port and holder, however many connections meet it; the request
// and the WebSocket that go out on a refused connection send nothing and count as no answer.
TEST(LoopbackJudge, RefusedConnectionsCarryNothingAndAreToldOnce) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  td::net::reset_loopback_trust();
  td::test::OtherAccountListener theirs(kAnswer);
  ASSERT_NE(theirs.port(), 0);
  const std::string told = fmt::format("[loopback] Port {} is held by ", theirs.port());
  const std::size_t before = td::test::count_of(td::test::log_text(), told);
  for (int round = 0; round < 3; ++round) {
    td::net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/healthz", theirs.port());
    request.check_connection = td::net::loopback_distrust;
    auto answer = td::net::exchange(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, td::net::HttpFailure::Kind::refused);
    EXPECT_EQ(theirs.next_connection(), 0) << "not a byte of the request";
  }
  td::net::IoThreads threads(1);
  // The connect's error, or none when it connected.
  auto opened = asio::co_spawn(
      threads.context(),
      [](std::string url) -> asio::awaitable<std::optional<std::string>> {
        auto socket = co_await td::net::TimedWebSocket::connect(std::move(url), std::chrono::seconds(10),
                                                                td::net::loopback_distrust);
        if (socket) co_return std::nullopt;
        co_return socket.error();
      }(fmt::format("ws://127.0.0.1:{}/devtools", theirs.port())),
      asio::use_future);
  const auto refused = opened.get();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("another account"), std::string::npos) << *refused;
  EXPECT_EQ(theirs.next_connection(), 0) << "no handshake";
  EXPECT_EQ(td::test::count_of(td::test::log_text(), told), before + 1);
  threads.stop();
}

// The proxy's watchdog asks reached_own_listener: a listener of ours answers, another process's
// (of any account) on the same port after ours went is no answer, and its holder is told once.
TEST(LoopbackJudge, OnlyThisProcesssListenerAnswersForItself) {
  td::net::IoThreads threads(1);
  const auto reached = [&](std::uint16_t port) {
    return asio::co_spawn(
               threads.context(),
               [](std::uint16_t port) -> asio::awaitable<bool> {
                 tcp::socket socket(co_await asio::this_coro::executor);
                 boost::system::error_code ec;
                 co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                               asio::redirect_error(asio::use_awaitable, ec));
                 if (ec) co_return false;
                 co_return co_await td::net::reached_own_listener(socket, "[test] watchdog:");
               }(port),
               asio::use_future)
        .get();
  };
  td::test::OwnLoopbackPort ours;
  EXPECT_TRUE(reached(ours.port()));
  td::test::OtherAccountListener theirs(kAnswer, ::getuid());
  ASSERT_NE(theirs.port(), 0);
  EXPECT_FALSE(reached(theirs.port()));
  EXPECT_FALSE(reached(theirs.port()));
  const std::string told = fmt::format("[test] watchdog: :{} is answered by ", theirs.port());
  EXPECT_TRUE(td::test::wait_for_log(told));
  EXPECT_EQ(td::test::count_of(td::test::log_text(), told), 1u);
  threads.stop();
}

}  // namespace
