// Fetches on a caller's behalf: the address rule on every connection actually made (spellings of
// loopback, names, redirects), what the request carries, the streamed relay's buffer and its end
// when the reader goes, and the headers of relayed answers.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "net/caller_fetch.h"
#include "net/fetch_stream.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"

namespace {

using td::net::HandlerResult;
using td::net::HttpFailure;
using td::net::Request;
using td::net::Response;
using td::test::TestServer;

[[maybe_unused]] const auto& kCallerFetchFolder = td::test::test_dir();

TEST(CallerFetch, KindsOfAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"8.8.8.8", ""},
      {"172.32.0.1", ""},
      {"2606:4700::1111", ""},
      {"::ffff:8.8.8.8", ""},
      {"127.0.0.1", "a loopback address"},
      {"127.200.1.9", "a loopback address"},
      {"::1", "a loopback address"},
      {"::ffff:127.0.0.1", "a loopback address"},
      {"::127.0.0.1", "a loopback address"},
      {"64:ff9b::7f00:1", "a loopback address"},
      {"2002:7f00:1::", "a loopback address"},
      {"0.0.0.0", "an unspecified address"},
      {"::", "an unspecified address"},
      {"10.1.2.3", "a private address"},
      {"172.16.0.1", "a private address"},
      {"172.31.255.255", "a private address"},
      {"192.168.1.1", "a private address"},
      {"100.64.0.1", "a private address"},
      {"::ffff:192.168.0.10", "a private address"},
      {"169.254.169.254", "a link-local address"},
      {"fe80::1", "a link-local address"},
      {"fc00::1", "a unique-local address"},
      {"fd12:3456::1", "a unique-local address"},
      {"224.0.0.1", "a multicast address"},
      {"ff02::1", "a multicast address"},
      {"255.255.255.255", "a reserved address"},
      {"198.18.0.1", "a reserved address"},
      {"not an address", "an address that cannot be read"},
  };
  for (const auto& [ip, kind] : cases) {
    EXPECT_EQ(td::net::non_public_kind(ip).value_or(""), kind) << ip;
  }
}

TEST(CallerFetch, PeerRule) {
  const std::uint16_t control = td::net::own_listener_ports()[2];
  // control and 9999 are listed as allowed although they are our own, which shows that the
  // own-port check wins. own_ports names just 9999, so control and 8823 are known from elsewhere
  // than the rule.
  const td::net::PeerRule rule{.own_ports = {9999}, .loopback_allowed = {4321, control, 9999}};
  // A fixture port of 127.0.0.1 is let through; no other loopback address or port, and never one
  // of our own, listed or not.
  EXPECT_EQ(td::net::refused_peer(rule, "127.0.0.1", 4321), std::nullopt);
  EXPECT_EQ(td::net::refused_peer(rule, "127.0.0.2", 4321).value_or(""),
            "address not allowed: 127.0.0.2 is a loopback address");
  EXPECT_EQ(td::net::refused_peer(rule, "127.0.0.1", 4322).value_or(""),
            "address not allowed: 127.0.0.1 is a loopback address");
  for (std::uint16_t own : {control, std::uint16_t{9999}, std::uint16_t{8823}}) {
    EXPECT_EQ(td::net::refused_peer(rule, "127.0.0.1", own).value_or(""),
              "address not allowed: port " + std::to_string(own) + " on this computer is one of Tessaren's own services");
  }
  EXPECT_EQ(td::net::refused_peer({}, "8.8.8.8", 443), std::nullopt);
  EXPECT_EQ(td::net::refused_peer({}, "10.0.0.1", 80).value_or(""), "address not allowed: 10.0.0.1 is a private address");
}

// A listener on loopback that counts the connections it gets: a refused fetch must not reach it.
class Counting {
 public:
  Counting()
      : server_([this](Request) -> boost::asio::awaitable<HandlerResult> {
          ++hits_;
          co_return Response::text(200, "reached");
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int hits() const { return hits_; }

 private:
  // Atomic because the handler may run on another thread than the test that reads it. Declared
  // before server_, so that it exists before the first connection can arrive and outlives the
  // server.
  std::atomic<int> hits_{0};
  TestServer server_;
};

td::net::HttpRequest guarded(const std::string& url, td::net::PeerRule rule = {}) {
  td::net::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(5);
  td::net::guard_caller_fetch(request, std::move(rule));
  return request;
}

TEST(CallerFetch, LoopbackInAnySpellingIsRefused) {
  Counting listener;
  const std::string port = std::to_string(listener.port());
  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "0x7f.1", "2130706433", "[::ffff:127.0.0.1]",
                                 "[::1]", "0.0.0.0", "LOCALHOST", "sub.localhost"}) {
    const auto answer = td::net::exchange(guarded("http://" + host + ":" + port + "/"));
    ASSERT_FALSE(answer.has_value()) << host;
    // A connection that merely failed would also give no answer, so the kind must be refused and
    // the message the address rule's.
    EXPECT_EQ(answer.error().kind, HttpFailure::Kind::refused) << host << ": " << answer.error().text();
    EXPECT_TRUE(answer.error().message.starts_with("address not allowed: ")) << host << ": " << answer.error().text();
  }
  EXPECT_EQ(listener.hits(), 0);
}

TEST(CallerFetch, RedirectsPassTheSameRule) {
  Counting inner;
  // The fixture (allowed) sends the fetch on to another loopback port, which is not.
  TestServer outer([&](Request request) -> boost::asio::awaitable<HandlerResult> {
    Response moved;
    moved.status = 302;
    moved.headers.add("location", "http://localhost:" + std::to_string(inner.port()) + "/");
    // set replaces the location that add put in, so this path points at a private address instead
    // of the loopback one.
    if (request.path() == "/to-private") moved.headers.set("location", "http://10.255.255.1:9/");
    co_return moved;
  });
  for (const std::string path : {"/to-loopback", "/to-private"}) {
    // Only the outer port is allowed, so the first request passes and the refusal can only come
    // from the hop that follows the redirect.
    const auto answer = td::net::exchange(guarded(outer.url(path), {.own_ports = {}, .loopback_allowed = {outer.port()}}));
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_TRUE(answer.error().message.starts_with("address not allowed: ")) << path << ": " << answer.error().text();
  }
  EXPECT_EQ(inner.hits(), 0);
}

TEST(CallerFetch, CarriesNothingOfOurs) {
  std::string seen;
  TestServer echo([&](Request request) -> boost::asio::awaitable<HandlerResult> {
    // Each name is lower-cased and closed with a semicolon, as in "host;", so the searches below
    // do not depend on how the client spells its headers.
    for (const auto& field : request.headers) seen += td::test::lowercase(field.name) + ";";
    co_return Response::text(200, "ok");
  });
  td::net::HttpRequest request;
  request.url = echo.url("/");
  // These go in before the guard is applied, so the request holds all four when guard_caller_fetch
  // gets it and none may reach the server.
  for (const char* name : {"Origin", "Cookie", "Authorization", "Referer"}) request.headers.add(name, "x");
  td::net::guard_caller_fetch(request, {.own_ports = {}, .loopback_allowed = {echo.port()}});
  ASSERT_TRUE(td::net::exchange(request).has_value());
  for (const char* name : {"origin;", "cookie;", "authorization;", "referer;"}) {
    EXPECT_EQ(seen.find(name), std::string::npos) << seen;
  }
}

TEST(CallerFetch, RelayedAnswersAreSandboxed) {
  Response answer = Response::text(200, "<svg/>", "image/svg+xml");
  answer.headers.add("content-security-policy", "default-src *");
  td::net::mark_relayed(answer);
  // The policy that came with the answer must be replaced, not joined by a second one. An SVG
  // opened as a document can run script, which a bare sandbox policy forbids.
  EXPECT_EQ(answer.headers.count("content-security-policy"), 1u);
  EXPECT_EQ(answer.headers.get("content-security-policy"), "sandbox");
  EXPECT_EQ(answer.headers.get("x-content-type-options"), "nosniff");
}

// Runs a coroutine on the program's run time and waits for its end.
template <class Task>
void run_task(Task task) {
  // co_spawn receives the lambda itself and keeps it, with its captures, until the coroutine ends.
  // get() blocks the calling thread and rethrows what the coroutine threw, so call this from a
  // test thread, not from the executor it waits for.
  boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future).get();
}

bool released_within(const std::weak_ptr<int>& watch, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!watch.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return watch.expired();
}

// The relay passes every byte on in order through its small buffer, lets go of what it holds once
// the transfer has ended, and ends the transfer when the reader goes away before the end.
TEST(FetchStream, PassesTheBodyOnAndStopsWhenTheReaderGoes) {
  std::string body;
  // Counting numbers make each stretch of the body different, so a lost, repeated or reordered
  // piece shows in the comparison. At 4 MiB the body is 64 times the relay's buffer.
  for (int i = 0; body.size() < 4 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  TestServer server([&](Request) -> boost::asio::awaitable<HandlerResult> {
    co_return Response::text(200, body, "application/octet-stream");
  });
  const td::net::FetchStreamLimits limits{.buffer_bytes = 64 * 1024, .body_limit = 64 * 1024 * 1024};
  td::net::HttpRequest request;
  request.url = server.url("/");
  // Far longer than the waits below: only the reader's leaving can end the second transfer soon.
  request.timeout = std::chrono::seconds(60);

  auto whole = std::make_shared<int>(0);
  std::weak_ptr<int> whole_watch = whole;
  // The only strong reference moves into the coroutine and on into the stream. The test keeps just
  // the weak one, so its expiry shows that the stream has let go.
  run_task([&, whole = std::move(whole)]() mutable -> boost::asio::awaitable<void> {
    auto started = co_await td::net::start_fetch_stream("test-relay", td::base::system_clock(), request, limits,
                                                        std::move(whole));
    EXPECT_TRUE(started.head.has_value());
    EXPECT_EQ(started.head->content_length, body.size());
    std::string got;
    while (started.body) {
      auto piece = co_await started.body->next();
      EXPECT_TRUE(piece.has_value());
      // An empty piece marks the end of the body; an error ends the loop too, and got then falls
      // short.
      if (!piece || piece->empty()) break;
      got += *piece;
    }
    EXPECT_EQ(got, body);
  });
  EXPECT_TRUE(released_within(whole_watch, std::chrono::seconds(10)));

  auto cut = std::make_shared<int>(0);
  std::weak_ptr<int> cut_watch = cut;
  run_task([&, cut = std::move(cut)]() mutable -> boost::asio::awaitable<void> {
    auto started = co_await td::net::start_fetch_stream("test-relay", td::base::system_clock(), request, limits,
                                                        std::move(cut));
    EXPECT_TRUE(started.head.has_value());
    // One piece is read, then started.body is destroyed as the coroutine ends. The 64 KiB buffer
    // cannot hold the rest of the 4 MiB, so the transfer is still under way.
    if (started.body) {
      EXPECT_TRUE((co_await started.body->next()).has_value());
    }
  });
  EXPECT_TRUE(released_within(cut_watch, std::chrono::seconds(10)));

  // A body over the limit ends the stream with an error.
  run_task([&]() -> boost::asio::awaitable<void> {
    auto started = co_await td::net::start_fetch_stream("test-relay", td::base::system_clock(), request,
                                                        {.body_limit = 1024 * 1024});
    std::optional<std::string> error;
    // If the stream ended without an error, or never had a body, error stays unset and the
    // comparison with the message fails. The limit is 1024 * 1024 = 1048576 bytes.
    while (started.body && !error) {
      auto piece = co_await started.body->next();
      if (!piece) error = piece.error();
      else if (piece->empty()) break;
    }
    EXPECT_EQ(error.value_or(""), "response larger than 1048576 bytes");
  });
}

}  // namespace
