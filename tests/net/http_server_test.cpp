/*
 * Checks the HTTP server from the wire: a TestServer runs a handler on loopback and RawClient
 * sends exact bytes, so a test controls framing, header spelling and pauses that a regular client
 * would hide. Handlers read or ignore the body and put what they saw into the answer; echo,
 * target_only and strict_echo cover the common cases. Where the accept loop itself is under test,
 * the test opens its own acceptor and calls spawn_accept_loop. read_response takes one answer,
 * while read_all reads until the server closes, so it fits where a close is expected or asked for.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/event_stream.h"
#include "net/http_server.h"
#include "net/loopback_test_support.h"
#include "net/websocket.h"
#include "support/requirement.h"

namespace {

namespace asio = boost::asio;
using td::net::HandlerResult;
using td::net::Request;
using td::net::Response;
using td::test::body_of;
using td::test::RawClient;
using td::test::TestServer;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kHttpServerFolder = td::test::test_dir();

// Answers the method, target and body it read.
asio::awaitable<HandlerResult> echo(Request request) {
  // A body that cannot be read turns into "?" and the handler still answers 200. A test that gets
  // 413 with this handler therefore shows that the server puts its own refusal in place of that
  // answer.
  auto body = co_await request.read_body();
  nlohmann::json out = {{"method", request.method}, {"target", request.target}, {"body", body.value_or("?")}};
  co_return Response::json_text(200, out.dump());
}

// Answers without reading the body.
asio::awaitable<HandlerResult> target_only(Request request) {
  co_return Response::text(200, request.target);
}

// extra must consist of whole header lines, each ending in CRLF, since the blank line that ends
// the head follows it directly. The Host is a local one because the server's guard refuses foreign
// names.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(HttpServer, KeepAliveAnswersRequestsInOrder) {
  TestServer server(target_only);
  RawClient client(server.port());
  // Both requests go out in one write, so the second may already be buffered while the first is
  // answered; it must be kept and answered next on the same connection.
  client.send(get("/one") + get("/two"));
  std::string first = client.read_response();
  std::string second = client.read_response();
  EXPECT_EQ(body_of(first), "/one");
  EXPECT_EQ(body_of(second), "/two");
  client.send(get("/three"));
  EXPECT_EQ(body_of(client.read_response()), "/three");
  EXPECT_EQ(first.find("connection: close"), std::string::npos);
}

TEST(HttpServer, ReadsBodiesOnDemandAndDropsSmallUnreadOnes) {
  TestServer server([](Request request) -> asio::awaitable<HandlerResult> {
    if (request.path() == "/echo") co_return co_await echo(std::move(request));
    co_return Response::text(200, "ignored");
  });
  RawClient client(server.port());
  // The handler does not read these five bytes. Unless the server drops them, "hello" would be
  // taken as the start of the next request line.
  client.send("POST /skip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(body_of(client.read_response()), "ignored");
  client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto out = nlohmann::json::parse(body_of(client.read_response()));
  EXPECT_EQ(out["body"], "abc");
  EXPECT_EQ(out["method"], "POST");
}

TEST(HttpServer, SlowHeadIsCutOffWithoutAnswer) {
  td::net::ServerOptions options;
  options.limits.head_time = std::chrono::milliseconds(100);
  TestServer server(target_only, options);
  RawClient started(server.port());
  // No blank line ends this head, so it stays incomplete until the 100 ms run out. The second
  // client sends nothing at all and falls under the same limit.
  started.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  EXPECT_EQ(started.read_all(), "");
  RawClient silent(server.port());
  EXPECT_EQ(silent.read_all(), "");
}

TEST(HttpServer, OversizedHeadAndBodyAreRefused) {
  td::net::ServerOptions options;
  options.limits.head_bytes = 1024;
  options.limits.body_bytes = 10;
  TestServer server(echo, options);
  {
    RawClient client(server.port());
    // The one header of 2,000 characters exceeds the 1,024 bytes allowed for the head. In the
    // second part "hello world" has 11 bytes against a limit of 10.
    client.send(get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"));
    EXPECT_NE(client.read_all().find("HTTP/1.1 431"), std::string::npos);
  }
  {
    RawClient client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\nhello world");
    std::string answer = client.read_all();
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos);
    EXPECT_EQ(body_of(answer), R"({"error":"request body too large","ok":false})");
  }
}

TEST(HttpServer, GuardRefusesForeignHostAndOriginBeforeTheHandler) {
  std::atomic<int> calls{0};
  TestServer server([&](Request request) -> asio::awaitable<HandlerResult> {
    ++calls;
    co_return Response::text(200, request.target);
  });
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: evil.example:47084\r\n\r\n");
    std::string answer = client.read_response();
    EXPECT_NE(answer.find("HTTP/1.1 403"), std::string::npos);
    EXPECT_NE(body_of(answer).find("request refused: non-local Host header (DNS-rebinding guard)"), std::string::npos);
    EXPECT_EQ(answer.find("access-control-allow-origin"), std::string::npos);
  }
  {
    RawClient client(server.port());
    // Host is local here, so the refusal has to come from Origin.
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: 2\r\n\r\nhi");
    std::string answer = client.read_response();
    EXPECT_NE(body_of(answer).find("request refused: cross-origin browser requests are not allowed"),
              std::string::npos);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, SilentClientsCanBeAnswered) {
  td::net::ServerOptions options;
  // Silence and an early close each have a switch of their own; in both cases the handler is
  // called with an empty method, by which it can tell them from a real request. With keep_alive
  // off each connection ends after its answer, which read_all needs.
  options.answer_silence_after = std::chrono::milliseconds(50);
  options.answer_silent_close = true;
  options.keep_alive = false;
  TestServer server(
      [](Request request) -> asio::awaitable<HandlerResult> {
        co_return Response::text(200, request.method.empty() ? "silent" : request.method);
      },
      options);
  RawClient quiet(server.port());
  EXPECT_EQ(body_of(quiet.read_all()), "silent");
  RawClient closed(server.port());
  closed.shutdown_send();
  EXPECT_EQ(body_of(closed.read_all()), "silent");
  RawClient talking(server.port());
  talking.send(get("/"));
  EXPECT_EQ(body_of(talking.read_all()), "GET");
}

TEST(HttpServer, AnswerHeadersKeepTheirSpellingAndLengthIsComputed) {
  TestServer server([](Request request) -> asio::awaitable<HandlerResult> {
    Response r;
    r.headers.add("Content-Type", "application/json");
    // A wrong length on purpose: the server has to send 2, the size of "{}", or the client would
    // wait for bytes that never come.
    r.headers.add("Content-Length", "999");
    // A raw line break would end this header and start another one; the check below makes sure
    // that no line of the answer begins with "Injected".
    r.headers.add("X-Line", "a\r\nInjected: yes");
    r.body = "{}";
    r.close = request.target == "/close";
    co_return r;
  });
  RawClient client(server.port());
  client.send(get("/close"));
  std::string answer = client.read_all();
  EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("\r\nInjected"), std::string::npos);

  RawClient head(server.port());
  // The handler does not ask for a close on "/", so the request does. The answer to HEAD announces
  // the length a GET would have had, yet no body may follow.
  head.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string head_answer = head.read_all();
  EXPECT_NE(head_answer.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(body_of(head_answer), "");
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  TestServer server(echo);
  RawClient client(server.port());
  // Only the head goes out. The client keeps its body back until the interim answer arrives, so a
  // server that waited for the body first would leave both sides waiting.
  client.send("POST /e HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim = client.read_response();
  EXPECT_NE(interim.find("HTTP/1.1 100 Continue"), std::string::npos);
  client.send("xyz");
  EXPECT_EQ(nlohmann::json::parse(body_of(client.read_response()))["body"], "xyz");
}

TEST(HttpServer, HandlerFailuresEndOnlyTheirConnection) {
  TestServer server([](Request request) -> asio::awaitable<HandlerResult> {
    if (request.target == "/error") co_return std::unexpected(std::string("server-level error"));
    if (request.target == "/throw") throw std::runtime_error("boom");
    co_return Response::text(200, "fine");
  });
  for (const char* target : {"/error", "/throw"}) {
    RawClient client(server.port());
    client.send(get(target));
    EXPECT_EQ(client.read_all(), "") << target;
  }
  RawClient client(server.port());
  client.send(get("/"));
  EXPECT_EQ(body_of(client.read_response()), "fine");
}

// What the accept loop hands on_connection_error carries a code: a peer that left mid-request is
// told apart from a request that could not be read and from a handler that failed, whatever the
// words.
TEST(HttpServer, ConnectionErrorsCarryTheirCode) {
  using td::net::ConnectionError;
  using td::net::ConnectionErrorCode;
  td::net::IoThreads threads(2);
  asio::ip::tcp::acceptor acceptor(threads.context());
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
  // Port 0 lets the system choose a free port, which has to be read before the acceptor is moved
  // into the accept loop.
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto server = std::make_shared<td::net::Server>();
  server->handler = [](Request) -> asio::awaitable<HandlerResult> {
    co_return std::unexpected(std::string("the connection closed, said the handler"));
  };
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionError> errors;
  };
  auto seen = std::make_shared<Seen>();
  td::net::AcceptLoopOptions loop;
  loop.on_connection_error = [seen](const ConnectionError& error) {
    std::lock_guard lock(seen->mutex);
    seen->errors.push_back(error);
    seen->changed.notify_all();
  };
  td::net::spawn_accept_loop(std::move(acceptor), std::move(server), std::move(loop));
  auto next_error = [&]() -> std::optional<ConnectionError> {
    std::unique_lock lock(seen->mutex);
    // The predicate also covers an error recorded before the wait begins. Removing the one
    // returned matters: each case below takes one error, and a leftover would be mistaken for the
    // next case's.
    if (!seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !seen->errors.empty(); })) {
      return std::nullopt;
    }
    ConnectionError error = seen->errors.front();
    seen->errors.erase(seen->errors.begin());
    return error;
  };

  struct Case {
    const char* name;
    std::string bytes;
    ConnectionErrorCode code;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"a peer that leaves in the middle of a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half:",
       ConnectionErrorCode::peer_closed, std::string(td::net::kConnectionClosedEarly)},
      {"a head that is not HTTP", "NOT HTTP AT ALL\r\n\r\n", ConnectionErrorCode::failed, "bad request: "},
      {"a handler that fails with words of a closed connection", get("/"), ConnectionErrorCode::failed,
       "the connection closed, said the handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    client.send(c.bytes);
    client.shutdown_send();
    (void)client.read_all();
    const auto error = next_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << error->text;
    EXPECT_TRUE(error->text.starts_with(c.text_start)) << error->text;
  }
}

// The control server accepts on a strand of its own: connections must still run side by side on
// its threads. "/first" holds its thread until "/second", on another connection, has run.
TEST(HttpServer, ConnectionsOfAListenerOnAStrandRunSideBySide) {
  td::net::IoThreads threads(2);
  // Sockets accepted by Asio take the acceptor's executor unless told otherwise. Left at that, the
  // connections would share this strand, and the blocked "/first" would keep "/second" from
  // running until its 20 seconds were up.
  asio::ip::tcp::acceptor acceptor(asio::make_strand(threads.context()));
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
  const std::uint16_t port = acceptor.local_endpoint().port();
  // set_value and get_future each throw when called a second time on one promise, so each path may
  // be requested only once. If "/second" happens to run first, the future is ready at once and the
  // answer is the same.
  auto second_ran = std::make_shared<std::promise<void>>();
  auto server = std::make_shared<td::net::Server>();
  server->handler = [second_ran](Request request) -> asio::awaitable<HandlerResult> {
    if (request.target == "/second") {
      second_ran->set_value();
      co_return Response::text(200, "second");
    }
    // Blocking on purpose: only a connection on another thread can end this wait.
    const bool together =
        second_ran->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    co_return Response::text(200, together ? "together" : "one at a time");
  };
  td::net::spawn_accept_loop(std::move(acceptor), std::move(server));

  RawClient first(port);
  first.send(get("/first"));
  RawClient second(port);
  second.send(get("/second"));
  EXPECT_EQ(body_of(second.read_response()), "second");
  EXPECT_EQ(body_of(first.read_response()), "together");
}

TEST(HttpServer, WebSocketUpgradeHandsTheConnectionOver) {
  TestServer server([](Request request) -> asio::awaitable<HandlerResult> {
    if (!td::net::is_websocket_upgrade(request)) co_return Response::text(400, "no");
    co_return Response::upgrade([request](td::net::Upgraded connection) -> asio::awaitable<void> {
      auto ws = co_await td::net::WebSocket::accept(std::move(connection), request);
      if (!ws) co_return;
      // Runs until a read or a write fails, which includes the peer closing. The binary flag is
      // passed on, so a reply has the type of its message.
      for (;;) {
        auto message = co_await ws->read();
        if (!message) co_return;
        if (!co_await ws->write("echo:" + message->data, message->binary)) co_return;
      }
    });
  });
  auto exchange = [&]() -> asio::awaitable<std::string> {
    auto ws = co_await td::net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/socket");
    if (!ws) co_return "connect failed: " + ws.error();
    std::string out;
    std::vector<std::string> texts = {"one", "two"};
    for (const std::string& text : texts) {
      (void)co_await ws->write(text);
      auto reply = co_await ws->read();
      out += reply ? reply->data + ";" : reply.error();
    }
    co_await ws->close();
    co_return out;
  };
  EXPECT_EQ(td::test::run_sync(exchange()), "echo:one;echo:two;");
}

TEST(HttpServer, EventStreamsWriteEventsOnTheHandedOverConnection) {
  TestServer server([](Request) -> asio::awaitable<HandlerResult> {
    co_return Response::upgrade([](td::net::Upgraded connection) -> asio::awaitable<void> {
      td::net::Headers extra;
      extra.add("x-extra", "1");
      auto stream = co_await td::net::EventStream::start(std::move(connection), extra);
      if (!stream) co_return;
      (void)co_await stream->send("first");
      (void)co_await stream->send("line one\nline two", "update", "7");
      // An event stream has no length by which the client could tell its end, so the end of the
      // connection marks it; read_all below returns because of this call.
      stream->close();
    });
  });
  RawClient client(server.port());
  client.send(get("/events"));
  std::string text = client.read_all();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n")) << text;
  EXPECT_NE(text.find("x-extra: 1\r\n"), std::string::npos);
  // In this format a line break ends a field, so the two-line text becomes two "data:" lines of
  // one event, and a blank line ends each event.
  EXPECT_NE(text.find("\r\n\r\ndata: first\n\nevent: update\nid: 7\ndata: line one\ndata: line two\n\n"),
            std::string::npos)
      << text;
}

TEST(HttpServer, ConnectionsOfOtherUsersAreRefused) {
  if (!td::test::can_switch_user()) {
    TD_REQUIREMENT_MISSING() << "needs root and setpriv to run a client as another user";
  }
  TestServer server(target_only);
  std::string url = server.url("/");
  // curl exits 0 only when it got an answer.
  EXPECT_NE(td::test::run_as_nobody("curl -s -m 10 -o /dev/null " + url), 0);
  // The log is written by the server while curl runs as a separate process, so the line need not
  // be there the moment curl has ended; hence a wait and not a single look.
  EXPECT_TRUE(td::test::wait_for_log("[http] refused connection from 127.0.0.1:"));
  EXPECT_NE(td::test::log_text().find("uid 65534 is not allowed"), std::string::npos);
  RawClient ours(server.port());
  ours.send(get("/mine"));
  EXPECT_EQ(body_of(ours.read_response()), "/mine");
}

// Answers with what it read, and passes a body it could not read on as a server-level error,
// as the control API's routes do.
asio::awaitable<HandlerResult> strict_echo(Request request) {
  auto body = co_await request.read_body();
  // Unlike in echo, a failed read does not become a 200 here, so a badly framed body cannot pass
  // for a request that succeeded.
  if (!body) co_return std::unexpected(body.error());
  co_return Response::text(200, request.target + ":" + *body);
}

TEST(HttpServer, RequestsThatFrameThemselvesAmbiguouslyAreRefused) {
  std::atomic<int> calls{0};
  TestServer server([&](Request request) -> asio::awaitable<HandlerResult> {
    ++calls;
    co_return co_await strict_echo(std::move(request));
  });
  const std::string port = std::to_string(server.port());
  // A complete request placed where a body belongs. If the server misjudged where the first
  // request ends, it would run this one too, and a second answer would show up in the count below.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;  // the start of the only answer
    int calls;           // how often the handler ran
  } cases[] = {
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200", 1},
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n", "HTTP/1.1 200", 1},
      // Codings the parser would take as "no body": the body's bytes would be the next request.
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       "HTTP/1.1 400", 0},
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, "HTTP/1.1 400", 0},
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       "HTTP/1.1 400", 0},
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "HTTP/1.1 400", 0},
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400", 0},
      {"POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", 0},
      // Which host the request is for must be one answer.
      {"GET /h HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400", 0},
      {"GET /h HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 4", 0},
      {"GET http://evil.example/h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403", 0},
      {"GET http://127.0.0.1@evil.example/h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403", 0},
      {"GET HTTP://evil.example:" + port + "/h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403", 0},
      {"GET http://127.0.0.1:" + port + "/h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200", 1},
      {"GET http://localhost/h?x=http://evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200", 1},
  };
  for (const Case& c : cases) {
    calls = 0;
    std::string request = c.request;
    // Inserted right after the request line, as the first header, so that the server closes after
    // its answer and read_all returns. "POST /c HTTP/1.1" is then followed by "Connection: close"
    // and Host.
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    RawClient client(server.port());
    client.send(request);
    std::string answers = client.read_all();
    EXPECT_TRUE(answers.starts_with(c.status)) << c.request << "\n--\n" << answers;
    EXPECT_EQ(td::test::count_of(answers, "HTTP/1.1 "), 1u) << c.request << "\n--\n" << answers;
    EXPECT_EQ(calls.load(), c.calls) << c.request;
  }
}

TEST(HttpServer, BodiesOverTheirLimitGetOne413WhateverTheirFraming) {
  td::net::ServerOptions options;
  options.limits.body_bytes = 10;
  // nullopt leaves the general limit of 10 in force; a number replaces it for this request, here
  // raising it to 100.
  options.body_limit_for = [](const Request& request) -> std::optional<std::uint64_t> {
    if (request.path() == "/upload") return 100;
    return std::nullopt;
  };
  TestServer server(strict_echo, options);
  const std::string twenty(20, 'x');
  const std::string refusal = R"({"error":"request body too large","ok":false})";
  // Chunk sizes are hexadecimal, so "14" announces 20 bytes. The two chunks of six are each within
  // the limit of 10 and only their sum of 12 exceeds it, so the count has to run across chunks.
  // The limits are inclusive: 10 bytes pass for /json, while 101 are refused for /upload.
  struct Case {
    std::string request;
    std::string body;  // the answer's body
  } cases[] = {
      {"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n" + twenty, refusal},
      {"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + twenty + "\r\n0\r\n\r\n",
       refusal},
      {"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nxxxxxx\r\n6\r\nxxxxxx\r\n0\r\n\r\n",
       refusal},
      {"POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789", "/json:0123456789"},
      {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n" + twenty, "/upload:" + twenty},
      {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + twenty + "\r\n0\r\n\r\n",
       "/upload:" + twenty},
      {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), refusal},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    // strict_echo returns the read error, and an error from a handler otherwise ends the
    // connection without an answer, as "/error" shows further up. A body over its limit is the
    // exception: the client still gets its 413.
    std::string answer = client.read_response();
    EXPECT_EQ(body_of(answer), c.body) << c.request;
    if (c.body == refusal) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    }
  }
}

TEST(HttpServer, IdleKeptAliveConnectionsAreClosed) {
  // Every server of ours bounds how long a kept-alive connection may wait for its next request.
  EXPECT_GT(td::net::ServerLimits{}.idle_time.count(), 0);
  EXPECT_LE(td::net::ServerLimits{}.idle_time, std::chrono::minutes(2));

  td::net::ServerOptions options;
  options.limits.idle_time = std::chrono::milliseconds(100);
  TestServer server(target_only, options);
  RawClient client(server.port());
  client.send(get("/once"));
  EXPECT_EQ(body_of(client.read_response()), "/once");
  // Nothing more is sent: the server ends the connection without another answer.
  EXPECT_EQ(client.read_all(), "");
}

TEST(HttpServer, LargeBodiesTakeTurns) {
  td::net::ServerOptions options;
  // Bodies above this size count as large, and one may be in hand at a time: "a large body" (12
  // bytes) and "another large body" (18) compete for the turn, while "small" (5) does not.
  options.limits.large_body_bytes = 8;
  options.limits.large_bodies_at_once = 1;
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  TestServer server(
      [&](Request request) -> asio::awaitable<HandlerResult> {
        auto body = co_await request.read_body();
        if (request.path() == "/hold") {
          ++holding;
          // Waits on a timer in steps of 1 ms, so the thread stays free for the other connections;
          // a blocking wait could hold up the very answers the test looks for. The turn lasts
          // while this handler runs, not just while it reads.
          asio::steady_timer tick(co_await asio::this_coro::executor);
          while (!release) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
          }
        }
        co_return Response::text(200, std::string(request.path().substr(1)) + ":" + body.value_or("?"));
      },
      options);
  auto post = [](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  RawClient holder(server.port());
  holder.send(post("/hold", "a large body"));
  while (holding == 0) std::this_thread::yield();

  RawClient waiting(server.port());
  waiting.send(post("/echo", "another large body"));
  // Small bodies do not wait.
  RawClient small(server.port());
  small.send(post("/echo", "small"));
  EXPECT_EQ(body_of(small.read_response()), "echo:small");
  EXPECT_EQ(waiting.available(), 0u);

  release = true;
  EXPECT_EQ(body_of(holder.read_response()), "hold:a large body");
  EXPECT_EQ(body_of(waiting.read_response()), "echo:another large body");
}

// A body read piece by piece holds a piece at a time and no turn for large bodies: beside one
// half-sent, a large body of another request is read at once. Its pieces add up to the body,
// chunked or not, and one over the limit gets the server's 413.
TEST(HttpServer, BodiesReadPieceByPieceTakeNoLargeBodyTurn) {
  td::net::ServerOptions options;
  options.limits.large_body_bytes = 8;
  options.limits.large_bodies_at_once = 1;
  options.limits.body_bytes = 1024 * 1024;
  std::atomic<std::size_t> taken{0};
  TestServer server(
      [&](Request request) -> asio::awaitable<HandlerResult> {
        if (request.path() == "/echo") co_return co_await echo(std::move(request));
        std::string body;
        std::size_t pieces = 0;
        for (;;) {
          auto piece = co_await request.read_body_piece();
          // This 500 is what the handler says about a body over the limit, but the last check of
          // the test expects 413, so the server's own refusal has to win.
          if (!piece) co_return Response::text(500, piece.error());
          if (piece->empty()) break;
          ++pieces;
          taken += piece->size();
          body += *piece;
        }
        // The whole body was read piece by piece; asked for whole now, it is not there.
        const bool whole_refused = !(co_await request.read_body()).has_value();
        co_return Response::text(200, std::to_string(body.size()) + (pieces > 1 ? " in pieces" : " in one") +
                                          (whole_refused ? "" : " and again") + ":" + body.substr(0, 6));
      },
      options);
  const std::string body = std::string(300'000, 'b');
  RawClient halfway(server.port());
  // Announces 300,005 bytes and sends 300,000, so the handler takes those in and then stays
  // suspended, waiting for the last five. The 18-byte body sent meanwhile is above the 8-byte mark
  // and would have to wait if this request held the only turn.
  halfway.send("POST /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size() + 5) + "\r\n\r\n" +
               body);
  while (taken < body.size()) std::this_thread::yield();
  RawClient other(server.port());
  other.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18\r\n\r\nanother large body");
  EXPECT_EQ(nlohmann::json::parse(body_of(other.read_response()))["body"], "another large body");
  halfway.send("tail!");
  EXPECT_EQ(body_of(halfway.read_response()), "300005 in pieces:bbbbbb");

  RawClient chunked(server.port());
  chunked.send("POST /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  // Chunks of 3 and 4 bytes make 7. How they are divided into pieces can depend on how the data
  // arrives, so the wording after the number is not checked.
  EXPECT_EQ(body_of(chunked.read_response()).substr(0, 2), "7 ");
  RawClient over(server.port());
  // The chunk size 100001 is hexadecimal: 1,048,577 bytes, one more than the limit of 1024 * 1024.
  over.send("POST /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
            std::string(0x100001, 'o') + "\r\n0\r\n\r\n");
  const std::string refused = over.read_response();
  EXPECT_NE(refused.find(" 413 "), std::string::npos) << refused.substr(0, 200);
}

}  // namespace

namespace {

// Every descriptor of this process that is a TCP socket on `port` (the listener and the
// connections it accepted).
std::vector<int> sockets_on_port(uint16_t port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // getsockname fails for descriptors that are not sockets, the one used to list this directory
    // among them, so they drop out here. The port is stored in network byte order, hence ntohs. An
    // accepted connection has the listener's port as its local port, so both are found.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

TEST(HttpServer, ListeningAndAcceptedSocketsAreClosedOnExec) {
  TestServer server(target_only);
  RawClient client(server.port());
  // The answer proves that the connection was accepted, and keep-alive leaves it open, so its
  // descriptor still exists when the list is made.
  client.send(get("/one"));
  ASSERT_EQ(body_of(client.read_response()), "/one");
  const auto fds = sockets_on_port(server.port());
  // The listener and the accepted connection; the client's own socket has another local port.
  ASSERT_GE(fds.size(), 2u);
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

}  // namespace
