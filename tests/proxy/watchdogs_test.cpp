// The listener's stop and the two watchdogs, with probe timings a test can wait out.

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/loopback_listen.h"
#include "net/other_account_listener.h"
#include "proxy/server/watchdogs.h"
#include "proxy_test_support.h"

namespace {

namespace asio = boost::asio;
using td::proxy::WatchdogTiming;
using td::test::RawClient;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kWatchdogsFolder = td::test::test_dir();

// Short enough that three rebinds or three misses end far inside the 60 s that the tests wait for
// a supervisor or a watch to give up.
constexpr WatchdogTiming kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(500),
                                std::chrono::milliseconds(10)};

bool connects(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Blocks the calling thread until the probe ends and rethrows what it throws. Call it from the
// test's thread: on a pool thread it would occupy a thread that the probe may need.
bool co_spawn_get(td::net::IoThreads& threads, asio::awaitable<bool> probe) {
  return asio::co_spawn(threads.context(), std::move(probe), asio::use_future).get();
}

// Polls for about 20 s (2000 times 10 ms). A plain wait for the line would be satisfied by its
// first occurrence, so a rebind is recognized by the count. The log covers the whole process, so a
// caller that may share a line with earlier tests adds to a count taken beforehand.
bool wait_for_count(const std::string& needle, std::size_t times) {
  for (int i = 0; i < 2000; ++i) {
    if (td::test::count_of(td::test::log_text(), needle) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProxyListener, StopClosesThePortAndTheSupervisorRebindsIt) {
  ::setenv("TD_FERRIN_HOST", "127.0.0.1:1", 1);
  td::net::IoThreads threads(4);
  const std::uint16_t port = td::test::free_port();
  // Atomic because the supervisor changes the counters on the pool's threads while the test reads
  // them.
  std::atomic<int> starts = 0;
  std::atomic<int> give_ups = 0;
  auto start = [&](std::uint16_t bind) {
    ++starts;
    asio::co_spawn(threads.context(), td::proxy::start_proxy_server(bind), asio::detached);
  };
  WatchdogTiming timing = kQuick;
  // Slower than kQuick, to leave a gap between the stop and the rebind in which the closed port
  // can be observed.
  timing.probe_interval = std::chrono::milliseconds(200);
  // The supervisor also makes the first start; the test never calls start itself. That is why one
  // rebind gives a count of 2 at the end.
  asio::co_spawn(threads.context(),
                 td::proxy::supervise_proxy_server(port, port, start, [&] { ++give_ups; }, timing), asio::detached);
  const std::string listening = "[proxy] Listening on http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(td::test::wait_for_log(listening));

  // A connection and a relayed WebSocket opened before the stop outlive it.
  td::test::TestServer echo(td::test::websocket_echo(), td::test::open_upstream());
  // Fulfilled after the first echo or when the connection fails, so the wait below ends in both
  // cases. After a success it also means that the relay has worked in both directions before the
  // listener is stopped.
  std::promise<void> opened;
  auto relayed = std::async(std::launch::async, [&] {
    // The URL and the promise are parameters and not captures. The closure is a temporary, and a
    // coroutine that resumed after its end would find its captures gone, while parameters live in
    // the coroutine's frame. The promise is passed by reference and outlives the call because the
    // test waits for the result.
    return td::test::run_sync([](std::string url, std::promise<void>& opened)
                                  -> asio::awaitable<std::expected<std::string, std::string>> {
      auto socket = co_await td::net::WebSocket::connect(url);
      if (!socket) {
        opened.set_value();
        co_return std::unexpected(socket.error());
      }
      co_await socket->write("before");
      auto first = co_await socket->read();
      opened.set_value();
      // Talk again once the listener has gone.
      while (!td::test::log_text().contains("[proxy] stopped on request")) {
        // Waits on a timer instead of sleeping, so the thread stays free to run the socket's own
        // work between two looks at the log.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_await socket->write("after");
      auto second = co_await socket->read();
      if (!first || !second) co_return std::unexpected(std::string("no echo"));
      co_return first->data + "," + second->data;
    }("ws://127.0.0.1:" + std::to_string(port) + "/proxy/" + std::to_string(echo.port()) + "/", opened));
  });
  opened.get_future().wait();
  // The first request is answered before the stop, so this connection is known to be accepted and
  // not merely queued. The same socket is used again afterwards.
  RawClient kept(port);
  const std::string health = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  kept.send(health);
  EXPECT_NE(kept.read_response().find("td-proxy"), std::string::npos);

  td::proxy::request_proxy_restart();
  ASSERT_TRUE(td::test::wait_for_log("[proxy] stopped on request (POST /proxy/restart); the watchdog rebinds it"));
  // Refused from the moment the listener stopped until the supervisor rebinds.
  const bool refused = !connects(port) || td::test::log_text().contains("rebinding the proxy");
  // A quick supervisor may have rebound the port before the connection was tried. The connection
  // is tried first and the log read second, so a success caused by the rebind finds its log line
  // already written and does not fail the test.
  EXPECT_TRUE(refused);
  kept.send(health);
  EXPECT_NE(kept.read_response().find("td-proxy"), std::string::npos);
  EXPECT_EQ(relayed.get(), "before,after");

  ASSERT_TRUE(td::test::wait_for_log("[proxy] watchdog: :" + std::to_string(port) +
                                     " not answering, rebinding the proxy (attempt 1)"));
  ASSERT_TRUE(wait_for_count(listening, 2));
  EXPECT_TRUE(connects(port));
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(give_ups.load(), 0);
  // Stops the pool while the counters and the start function still exist. The supervisor goes on
  // probing and refers to them, and the pool is declared before them, so leaving it to its
  // destructor would come too late.
  threads.stop();
}

TEST(ProxyListener, BindFailureEndsTheListenerAndALaterStopReachesOnlyLiveOnes) {
  td::test::PortHolder busy;
  td::net::IoThreads threads(2);
  const std::string stopped = "[proxy] stopped on request";
  // The log also holds the stops of earlier tests in this process, so the test compares with a
  // count taken now.
  const std::size_t stops_before = td::test::count_of(td::test::log_text(), stopped);
  // Nobody listens yet: the stop is not kept for later.
  td::proxy::request_proxy_restart();
  // A bind failure ends the coroutine instead of being retried inside it. Trying again is the
  // supervisor's job, so the future becomes ready although nobody asked for a stop.
  auto ended = asio::co_spawn(threads.context(), td::proxy::start_proxy_server(busy.port()), asio::use_future);
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(td::test::wait_for_log("Proxy server error: bind 127.0.0.1:" + std::to_string(busy.port())));

  std::promise<std::uint16_t> bound;
  // With port 0 the system picks the port, and the callback reports it once the proxy has bound.
  // Waiting for that promise replaces searching the log for a port not known in advance.
  asio::co_spawn(threads.context(),
                 td::proxy::start_proxy_server(0, [&](std::uint16_t p) { bound.set_value(p); }), asio::detached);
  const std::uint16_t port = bound.get_future().get();
  EXPECT_EQ(td::proxy::live_proxy_port(), port);
  EXPECT_TRUE(connects(port));
  // The restart requested before any listener existed must not stop this one. An unchanged count,
  // next to the successful connection, shows that the request was dropped.
  EXPECT_EQ(td::test::count_of(td::test::log_text(), stopped), stops_before);
  threads.stop();
}

// The proxy listens on both loopback families (pages name it "localhost" and "<port>.localhost",
// which reach [::1] first), and a stop closes both.
TEST(ProxyListener, BothFamiliesServeAndAStopClosesBoth) {
  td::net::IoThreads threads(2);
  std::promise<std::uint16_t> bound;
  auto ended = asio::co_spawn(threads.context(),
                              td::proxy::start_proxy_server(0, [&](std::uint16_t p) { bound.set_value(p); }),
                              asio::use_future);
  const std::uint16_t port = bound.get_future().get();
  for (bool v6 : {false, true}) {
    RawClient client(port, v6);
    client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(client.read_response().find("td-proxy"), std::string::npos) << (v6 ? "[::1]" : "127.0.0.1");
  }
  EXPECT_TRUE(td::net::own_loopback_name("localhost", port));
  td::proxy::request_proxy_restart();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(connects(port));
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::tcp::socket six(io);
  six.connect({asio::ip::address_v6::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "[::1] closed too";
  // A port picked by the system is given up on a stop, so the name is no longer ours. A stopped
  // fixed port behaves differently: the next test expects own_loopback_name to stay true.
  EXPECT_FALSE(td::net::own_loopback_name("localhost", port));
  threads.stop();
}

// A stop keeps the proxy's port from every other account: neither family can be bound until the
// supervisor starts the proxy on it again, and then both serve.
TEST(ProxyListener, AStoppedFixedPortStaysOursUntilTheRebind) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  td::net::IoThreads threads(4);
  const std::uint16_t port = td::test::free_port();
  const std::string listening = "[proxy] Listening on http://127.0.0.1:" + std::to_string(port);
  const std::size_t listened = td::test::count_of(td::test::log_text(), listening);
  // Started without a supervisor, so nothing rebinds the port behind the test's back and the
  // stopped state lasts until the second start below.
  asio::co_spawn(threads.context(), td::proxy::start_proxy_server(port), asio::detached);
  ASSERT_TRUE(wait_for_count(listening, listened + 1));

  td::proxy::request_proxy_restart();
  ASSERT_TRUE(td::test::wait_for_log("[proxy] stopped on request (POST /proxy/restart); the watchdog rebinds it"));
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "[::1]" : "127.0.0.1");
    boost::system::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    probe.connect({v6 ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address(asio::ip::address_v4::loopback()), port}, ec);
    EXPECT_TRUE(ec) << "a stopped proxy refuses connections";
    // When the wanted port cannot be had, the listener ends up on another number, which is what
    // the comparison below reads. The answer it would give contains "td-proxy", so a taken port
    // would look much like the proxy to a client.
    td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ntd-proxy", 65534,
                                          td::test::ListenAt{.v6 = v6, .port = port});
    EXPECT_NE(theirs.port(), port) << "another account took the stopped proxy's port";
  }
  // The two results together describe the kept port: nothing answers there, so the watchdog sees
  // it as dead and rebinds, yet it is still bound by us, so the name stays ours.
  EXPECT_FALSE(co_spawn_get(threads, td::proxy::port_answers(port)));
  EXPECT_TRUE(td::net::own_loopback_name("localhost", port));

  // The start on that port (the supervisor's rebind) listens on the kept sockets again.
  asio::co_spawn(threads.context(), td::proxy::start_proxy_server(port), asio::detached);
  ASSERT_TRUE(wait_for_count(listening, listened + 2));
  for (bool v6 : {false, true}) {
    RawClient client(port, v6);
    client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(client.read_response().find("td-proxy"), std::string::npos) << (v6 ? "[::1]" : "127.0.0.1");
  }
  EXPECT_TRUE(co_spawn_get(threads, td::proxy::port_answers(port)));
  // The second start has to take over the kept sockets. Binding the port afresh would collide with
  // them and leave this line in the log.
  EXPECT_FALSE(td::test::log_text().contains("Proxy server error: bind 127.0.0.1:" + std::to_string(port)));
  td::proxy::request_proxy_restart();
  threads.stop();
}

// Another account holds the proxy's port, by either family, and answers there: the watchdog does
// not take that for the proxy being alive. It rebinds, the bind fails naming the holder, and after
// three vain rebinds it gives up (the program restarts and moves the port).
TEST(Watchdogs, AnotherAccountOnTheProxysPortIsNoLiveProxy) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "their [::1]" : "their 127.0.0.1");
    td::net::IoThreads threads(4);
    std::optional<td::test::OtherAccountListener> theirs;
    std::uint16_t port = 0;
    // A free port may be gone by the time the other account asks for it, so the test tries up to
    // 20 numbers until the listener gets the one it wanted. Port 0 stands for none yet, and the
    // assertion after the loop catches a run without success.
    for (int tries = 0; tries < 20 && port == 0; ++tries) {
      const std::uint16_t wanted = td::test::free_port();
      theirs.emplace("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ntd-proxy", 65534,
                     td::test::ListenAt{.v6 = v6, .port = wanted});
      if (theirs->port() == wanted) port = wanted;
    }
    ASSERT_NE(port, 0) << "the other account took no port";
    std::atomic<int> starts = 0;
    std::atomic<int> give_ups = 0;
    auto start = [&](std::uint16_t bind) {
      ++starts;
      asio::co_spawn(threads.context(), td::proxy::start_proxy_server(bind), asio::detached);
    };
    // The other account's reply is a valid 200 with the proxy's service name, yet the probe says
    // no. What counts is who owns the listener, not what it answers.
    EXPECT_FALSE(co_spawn_get(threads, td::proxy::port_answers(port)));

    auto supervised = asio::co_spawn(
        threads.context(),
        td::proxy::supervise_proxy_server(port, port, [&](std::uint16_t) { start(port); }, [&] { ++give_ups; }, kQuick),
        asio::use_future);
    ASSERT_EQ(supervised.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(give_ups.load(), 1);
    EXPECT_TRUE(td::test::log_text().contains(
        fmt::format("[proxy] watchdog: :{} still dead after 3 rebinds, restarting Tessaren", port)));
    // One copy of the log serves all the searches below. The positions found in it would not fit a
    // text read again later, which may have grown.
    const std::string log = td::test::log_text();
    const std::string failed = "Proxy server error: bind ";
    // The last failure is taken because the log still holds those of the first pass, where the
    // other family was occupied. The line is then cut at its end, so that the uid must stand in
    // this very message.
    const std::size_t at = log.rfind(failed);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("(held by uid 65534"), std::string::npos)
        << log.substr(at, 200);
    if (!v6) {
      // What answered on 127.0.0.1 was judged: never a proxy of ours, and told once.
      EXPECT_EQ(td::test::count_of(log, fmt::format("[proxy] watchdog: :{} is answered by ", port)), 1u);
    }
    threads.stop();
  }
}

TEST(Watchdogs, GiveUpOnceAfterThreeVainRebindsOrMaxMisses) {
  td::net::IoThreads threads(2);
  const std::uint16_t dead = td::test::free_port();
  std::atomic<int> starts = 0;
  std::atomic<int> give_ups = 0;
  // This start only counts and never binds, so each probe finds the port dead. The coroutine ends
  // once it has given up, which makes the future ready; a supervisor that gave up again and again
  // would never finish.
  auto supervised = asio::co_spawn(
      threads.context(),
      td::proxy::supervise_proxy_server(dead, dead, [&](std::uint16_t) { ++starts; }, [&] { ++give_ups; }, kQuick),
      asio::use_future);
  ASSERT_EQ(supervised.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(starts.load(), 4);  // the first start and three rebinds
  EXPECT_EQ(give_ups.load(), 1);
  const std::string log = td::test::log_text();
  const std::string at = ":" + std::to_string(dead);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log.contains("[proxy] watchdog: " + at + " not answering, rebinding the proxy (attempt " +
                             std::to_string(attempt) + ")"));
  }
  EXPECT_FALSE(log.contains("(attempt 4)"));
  EXPECT_TRUE(log.contains("[proxy] watchdog: " + at + " still dead after 3 rebinds, restarting Tessaren"));

  // A plain int is enough here: the watch changes it before its coroutine ends, and the test reads
  // it only after the future has become ready.
  int watch_give_ups = 0;
  // Unlike the supervisor, this watch starts nothing. It counts failed probes up to the given 3,
  // logs each as "1/3" to "3/3", and then gives up once.
  auto watched = asio::co_spawn(threads.context(),
                                td::proxy::watch_port("control API", dead, 3, [&] { ++watch_give_ups; }, kQuick),
                                asio::use_future);
  ASSERT_EQ(watched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(watch_give_ups, 1);
  for (const char* count : {"1/3", "2/3", "3/3"}) {
    EXPECT_TRUE(td::test::log_text().contains("[watchdog] control API " + at + " not answering (" + count + ")"));
  }

  td::test::PortHolder alive;
  // The holder belongs to our own account and never sends a reply, and the probe still says yes.
  // It therefore asks less than watch_port does below, which counts the same silent port as a
  // miss.
  auto answered = asio::co_spawn(threads.context(), td::proxy::port_answers(alive.port()), asio::use_future);
  EXPECT_TRUE(answered.get());

  // A wedged server still takes connections into its listen queue but never answers: for the
  // control API's watch that is a miss like a dead port.
  int wedged_give_ups = 0;
  auto wedged = asio::co_spawn(
      threads.context(), td::proxy::watch_port("control API", alive.port(), 3, [&] { ++wedged_give_ups; }, kQuick),
      asio::use_future);
  ASSERT_EQ(wedged.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(wedged_give_ups, 1);
  threads.stop();
}

}  // namespace
