/*
 * Checks the HTTP client against servers that run in the same process on loopback: one-shot
 * fetches, streamed exchanges, downloads to a file and the state of the connection underneath.
 * file_server gives well-formed answers over a fixed text, while raw_server stalls or breaks off,
 * so a test picks its server by the condition it needs. Expected bodies are recomputed from
 * content(), which returns the same bytes at each call. Client calls block the test thread while
 * handlers run elsewhere, so counters shared with a handler are atomic, and callbacks hand their
 * findings back through captured locals.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "net/socket_owner.h"
#include "net/websocket.h"

namespace {

namespace asio = boost::asio;
using td::net::HandlerResult;
using td::net::Request;
using td::net::Response;
using td::test::TestServer;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kHttpClientFolder = td::test::test_dir();

std::string content() {
  // Yields "0,1,2,...", so a piece written at the wrong offset shows up in a comparison. The
  // length comes out at exactly 200,000 bytes: 48,890 for the numbers up to 9999, then 25,185
  // five-digit numbers of six bytes each, ending in "35184,".
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += std::to_string(i) + ",";
  return text;
}

// Serves content() at /file, honouring "Range: bytes=N-" unless told to ignore it.
asio::awaitable<HandlerResult> file_server(Request request, bool honour_range) {
  static const std::string data = content();
  if (request.path() == "/missing") co_return Response::text(404, "nope");
  if (request.path() == "/moved") {
    Response r;
    r.status = 302;
    // A relative Location, so the client has to resolve it against the URL it asked for before it
    // can report effective_url.
    r.headers.add("Location", "/file");
    co_return r;
  }
  auto range = request.header("range");
  if (honour_range && range && range->starts_with("bytes=")) {
    // Skips the six characters of "bytes=" and lets stoul stop at the dash: "bytes=1000-" gives
    // 1000. An end after the dash is not looked at, so the answer runs to the end of the data.
    std::size_t from = std::stoul(std::string(range->substr(6)));
    // A start equal to the size already leaves nothing to send, so "bytes=200000-" gets 416.
    if (from >= data.size()) co_return Response::text(416, "");
    Response r = Response::text(206, data.substr(from), "application/octet-stream");
    // The last position in Content-Range is inclusive, hence size minus one: a start of 1000 gives
    // "bytes 1000-199999/200000".
    r.headers.add("Content-Range",
                  "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
                      std::to_string(data.size()));
    co_return r;
  }
  co_return Response::text(200, data, "application/octet-stream");
}

td::net::HttpRequest at(const std::string& url) {
  td::net::HttpRequest request;
  request.url = url;
  return request;
}

td::net::DownloadRequest download(const std::string& url, const std::filesystem::path& path, bool resume = false) {
  td::net::DownloadRequest request;
  request.url = url;
  request.path = path;
  request.resume = resume;
  return request;
}

class Downloads : public ::testing::Test {
 protected:
  // Named after the running test, so tests sharing the folder do not meet each other's partial
  // files. The fixture is constructed once its test is current, so current_test_info() is not null
  // here.
  std::filesystem::path file_ = td::test::test_dir() / ("dl-" + std::string(
      ::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

TEST(HttpClient, FetchSendsHeadersAndReadsTheAnswer) {
  TestServer server([](Request request) -> asio::awaitable<HandlerResult> {
    auto body = co_await request.read_body();
    Response r = Response::text(201, request.method + " " + std::string(request.header("x-test").value_or("-")) +
                                         " " + body.value_or("?") + " expect=" +
                                         std::string(request.header("expect").value_or("none")));
    r.headers.add("X-Answer", "yes");
    co_return r;
  });
  td::net::HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/thing");
  request.headers.add("X-Test", "hello");
  // Two mebibytes, large enough that some HTTP libraries would add "Expect: 100-continue" by
  // themselves and wait for an interim answer; "expect=none" below shows that no such header went
  // out.
  request.body = std::string(2 * 1024 * 1024, 'b');
  auto response = td::net::fetch(request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->headers.get("x-answer"), "yes");
  EXPECT_TRUE(response->body.starts_with("PUT hello bbbb"));
  EXPECT_TRUE(response->body.ends_with(" expect=none"));

  auto json = td::net::post_json(server.url("/j"), R"({"a":1})", std::chrono::seconds(10));
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with(R"(POST - {"a":1})"));
}

TEST(HttpClient, FollowsRedirectsAndReportsTransportErrors) {
  TestServer server([](Request request) { return file_server(std::move(request), true); });
  auto moved = td::net::fetch(at(server.url("/moved")));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->effective_url, server.url("/file"));

  auto request = at(server.url("/moved"));
  request.follow_redirects = false;
  auto not_followed = td::net::fetch(request);
  ASSERT_TRUE(not_followed.has_value());
  EXPECT_EQ(not_followed->status, 302);

  std::uint16_t closed = td::test::free_port();
  // Without any answer the result is an error, whereas the 302 above came back as an ordinary
  // response. The file URL names a path that commonly exists, so its failure points at the scheme
  // and not at a missing file.
  EXPECT_FALSE(td::net::fetch(at("http://127.0.0.1:" + std::to_string(closed) + "/")).has_value());
  EXPECT_FALSE(td::net::fetch(at("file:///etc/passwd")).has_value());
}

TEST(HttpClient, TimeLimitEndsASlowAnswer) {
  TestServer server([](Request) -> asio::awaitable<HandlerResult> {
    // A timer, unlike a sleep, suspends this coroutine alone and leaves the server's thread free.
    // Thirty seconds is far beyond the client's 200 ms, so the client's limit has to fire first.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await wait.async_wait(asio::use_awaitable);
    co_return Response::text(200, "late");
  });
  auto request = at(server.url("/slow"));
  request.timeout = std::chrono::milliseconds(200);
  auto response = td::net::fetch(request);
  ASSERT_FALSE(response.has_value());
  // Leaving out the first letter lets both "Timeout" and "timeout" match.
  EXPECT_NE(response.error().find("imeout"), std::string::npos) << response.error();
}

// Answers by path with raw bytes written straight to the connection, then stays silent (or, at
// /short, closes), so the client meets a stall, a cut-off body or no head at all.
asio::awaitable<HandlerResult> raw_server(Request request) {
  const std::string path(request.path());
  if (path == "/silent") {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await wait.async_wait(asio::use_awaitable);
    co_return Response::text(200, "late");
  }
  if (path == "/empty") co_return Response::text(204, "");
  // Paths not named above end up here, "/stall" among them. The lambda is itself a coroutine and
  // reads path from its closure after a suspension, so the closure has to stay alive until the
  // coroutine ends.
  co_return Response::upgrade([path](td::net::Upgraded connection) -> asio::awaitable<void> {
    // The head promises 100 bytes and 10 follow. asio::buffer refers to the string without owning
    // it, so the string is a local of the coroutine, which lives through the suspended write.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    co_await asio::async_write(connection.socket, asio::buffer(head), asio::use_awaitable);
    if (path == "/short") co_return;  // the connection closes 90 bytes early
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await wait.async_wait(asio::use_awaitable);
  });
}

TEST(HttpExchange, StreamsTheFinalAnswerAfterItsHead) {
  TestServer server([](Request request) { return file_server(std::move(request), true); });
  auto request = at(server.url("/moved"));
  std::vector<std::string> events;
  std::string streamed;
  request.on_head = [&](const td::net::ResponseHead& head) {
    events.push_back("head " + head.status_line + " " + std::to_string(head.content_length.value_or(0)));
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // Collapses any number of chunks into one entry, so the expected list does not depend on how
    // the data is cut. back() needs a non-empty list, which holds because the head callback has
    // run before.
    if (events.back() != "body") events.push_back("body");
    streamed.append(chunk);
    return true;
  };
  auto answer = td::net::exchange(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->effective_url, server.url("/file"));
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(streamed, content());
  // The redirect's own head is not the answer's; the head comes once, before the body.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 OK " + std::to_string(content().size()), "body"}));

  TestServer raw(raw_server);
  auto empty = at(raw.url("/empty"));
  long seen = 0;
  // The comma expression stores the status and yields true, so the lambda returns bool and lets
  // the exchange finish.
  empty.on_head = [&](const td::net::ResponseHead& head) { return seen = head.status, true; };
  ASSERT_TRUE(td::net::exchange(empty));
  EXPECT_EQ(seen, 204);  // an answer without a body still shows its head
}

TEST(HttpExchange, FailuresSayWhatWentWrong) {
  using Kind = td::net::HttpFailure::Kind;
  TestServer raw(raw_server);
  TestServer files([](Request request) { return file_server(std::move(request), true); });
  const auto quick = std::chrono::milliseconds(300);
  struct Case {
    std::string name;
    td::net::HttpRequest request;
    Kind kind;
    bool connected;
    bool head_received;
  };
  auto with = [&](std::string url, auto change) {
    auto request = at(url);
    change(request);
    return request;
  };
  const auto same = [](td::net::HttpRequest&) {};
  // connected and head_received record how far an exchange got. The TLS row has connected false
  // although the port listens, so a connection counts only once the TLS handshake is done.
  // "/silent" serves two rows: the same wait ends as head_timeout or timed_out, depending on which
  // limit was set. The last row gets a 404, which is no failure by itself; it is on_head returning
  // false that makes it stopped.
  const std::vector<Case> cases = {
      {"nothing listens", at("http://127.0.0.1:" + std::to_string(td::test::free_port()) + "/"), Kind::refused, false,
       false},
      {"TLS to a plain server", at("https://127.0.0.1:" + std::to_string(files.port()) + "/file"), Kind::no_connection,
       false, false},
      {"scheme not allowed", with(files.url("/file"), [](auto& r) { r.protocols = "https"; }), Kind::transport, false,
       false},
      {"no head in time", with(raw.url("/silent"), [&](auto& r) { r.head_timeout = quick; }), Kind::head_timeout, true,
       false},
      {"whole transfer too long", with(raw.url("/silent"), [&](auto& r) { r.timeout = quick; }), Kind::timed_out, true,
       false},
      {"body falls silent", with(raw.url("/stall"), [&](auto& r) { r.stall_timeout = quick; }), Kind::stalled, true,
       true},
      {"body ends early", with(raw.url("/short"), same), Kind::cut_short, true, true},
      {"reader stops", with(files.url("/file"), [](auto& r) { r.on_body = [](std::string_view) { return false; }; }),
       Kind::stopped, true, true},
      {"head refused", with(files.url("/missing"), [](auto& r) { r.on_head = [](const auto&) { return false; }; }),
       Kind::stopped, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = td::net::exchange(c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().text();
    EXPECT_EQ(answer.error().connected, c.connected) << answer.error().text();
    EXPECT_EQ(answer.error().head_received, c.head_received) << answer.error().text();
    EXPECT_FALSE(answer.error().text().empty());
  }
}

TEST_F(Downloads, StreamsToFileWithProgress) {
  TestServer server([](Request request) { return file_server(std::move(request), true); });
  std::vector<std::uint64_t> seen;
  std::uint64_t total = 0;
  auto request = download(server.url("/file"), file_);
  request.progress = [&](std::uint64_t done, std::uint64_t all) {
    // Collects each running count, while total keeps the value of the last call. The checks below
    // need a final call that reports the complete size.
    seen.push_back(done);
    total = all;
    return true;
  };
  auto result = td::net::download_to_file(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(td::test::read_file(file_), content());
  EXPECT_EQ(result->bytes, content().size());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), content().size());
  EXPECT_EQ(total, content().size());
}

TEST_F(Downloads, ResumesWithARange) {
  TestServer server([](Request request) { return file_server(std::move(request), true); });
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the download opens it.
  std::ofstream(file_) << content().substr(0, 1000);
  auto result = td::net::download_to_file(download(server.url("/file"), file_, true));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The finished file would look the same after a full download, so this value is what shows that
  // the first 1,000 bytes were kept and 199,000 fetched.
  EXPECT_EQ(result->resumed_from, 1000u);
  EXPECT_EQ(td::test::read_file(file_), content());

  // Already complete: the server answers 416 and the file stays.
  auto again = td::net::download_to_file(download(server.url("/file"), file_, true));
  // The 416 has to count as success here, unlike the 404 in ErrorsLeaveThePartialFileAlone.
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(td::test::read_file(file_), content());
}

TEST_F(Downloads, StartsOverWhenTheServerIgnoresTheRange) {
  TestServer server([](Request request) { return file_server(std::move(request), false); });
  // The client asks to go on after these 29 bytes, but the server answers 200 with the whole text.
  // The old bytes must then go: appending would leave a file of 200,029 bytes.
  std::ofstream(file_) << "garbage-that-is-not-the-start";
  auto result = td::net::download_to_file(download(server.url("/file"), file_, true));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->resumed_from, 0u);
  EXPECT_EQ(td::test::read_file(file_), content());
}

TEST_F(Downloads, ErrorsLeaveThePartialFileAlone) {
  TestServer server([](Request request) { return file_server(std::move(request), true); });
  std::ofstream(file_) << "partial";
  // The 404 carries the body "nope". It must not be appended to the seven bytes already there, or
  // a later resume would build on text from an error page.
  auto missing = td::net::download_to_file(download(server.url("/missing"), file_, true));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "HTTP 404");
  EXPECT_EQ(td::test::read_file(file_), "partial");

  auto request = download(server.url("/file"), file_);
  // Returning false cancels, so the first report of 1,000 bytes or more ends the transfer. resume
  // is off here, so this part does not depend on what the file held.
  request.progress = [](std::uint64_t done, std::uint64_t) { return done < 1000; };
  auto cancelled = td::net::download_to_file(request);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "download cancelled");
}

// Whether this process's end of the connection from `client` to `server` is closed on exec
// (both ends live in this test), as "cloexec", "inherited" or what went wrong.
std::string client_end_flag(const boost::asio::ip::tcp::endpoint& client, std::uint16_t server) {
  // The client's address is given as the local end, which selects the client's side of the pair
  // and not the server's. The result has two layers: the lookup itself may fail, or it may succeed
  // and find no socket.
  auto owner = td::net::find_socket_owner(client, {boost::asio::ip::make_address("127.0.0.1"), server});
  if (!owner || !*owner) return "no socket";
  const std::string target = "socket:[" + std::to_string((*owner)->inode) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Links of sockets read "socket:[inode]", so the inode identifies the descriptor. A descriptor
    // can vanish between listing and reading; this overload then returns an empty path, which does
    // not match.
    if (std::filesystem::read_symlink(entry.path(), ec).string() != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, value;
    while (info >> key >> value) {
      // On Linux fdinfo gives the flags in octal, as in "flags: 02000002", hence base 8;
      // close-on-exec is one of these bits.
      if (key == "flags:") return (std::stoul(value, nullptr, 8) & O_CLOEXEC) ? "cloexec" : "inherited";
    }
  }
  return "no descriptor";
}

// The check runs on the connection the request then goes out on, with both of its ends as the
// kernel knows them; a refusal sends nothing on it.
TEST(HttpExchange, TheConnectionIsJudgedBeforeAnythingIsSentOnIt) {
  std::atomic<int> served{0};
  TestServer server([&served](Request) -> asio::awaitable<HandlerResult> {
    ++served;
    co_return Response::text(200, "ok");
  });
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "allowed");
    std::optional<td::net::ConnectionEnds> seen;
    std::optional<td::net::SocketOwner> other_end;
    auto request = at(server.url("/"));
    // A returned string refuses the connection and becomes the error's message; nullopt lets the
    // request go out. The other end is looked up in here because the connection is certain to be
    // open at this point.
    request.check_connection = [&](const td::net::ConnectionEnds& ends) -> std::optional<std::string> {
      seen = ends;
      auto owner = td::net::find_peer_socket(ends);
      if (owner && *owner) other_end = **owner;
      if (refuse) return std::string("not the listener we want");
      return std::nullopt;
    };
    const int before = served.load();
    auto answer = td::net::exchange(request);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->peer_ip, "127.0.0.1");
    EXPECT_EQ(seen->peer_port, server.port());
    EXPECT_EQ(seen->local_ip, "127.0.0.1");
    EXPECT_NE(seen->local_port, 0);
    // The kernel knows the socket at the connection's other end: this process's server.
    ASSERT_TRUE(other_end);
    EXPECT_EQ(other_end->uid, ::getuid());
    if (refuse) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, td::net::HttpFailure::Kind::refused);
      EXPECT_EQ(answer.error().message, "not the listener we want");
      EXPECT_EQ(served.load(), before);
    } else {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->body, "ok");
      EXPECT_EQ(served.load(), before + 1);
    }
  }
}

// A body handed over as the transfer asks for it, with pauses where nothing has come yet: it
// arrives whole, with its length when it names one and chunked when not; one that fails stops the
// transfer, and the server never gets a whole request.
TEST(HttpExchange, BodiesComeFromTheReaderAsItHasThem) {
  std::atomic<int> whole{0};
  TestServer server([&](Request request) -> asio::awaitable<HandlerResult> {
    auto body = co_await request.read_body();
    // A body that breaks off returns before whole is raised, so the counter holds complete
    // requests alone. The tail taken below needs at least four bytes; the 200,000 sent here end in
    // "184,".
    if (!body) co_return std::unexpected(body.error());
    ++whole;
    const std::string framing = request.header("content-length") ? "sized" : std::string(request.header("transfer-encoding").value_or("?"));
    co_return Response::text(200, request.method + " " + framing + " " + std::to_string(body->size()) + " " +
                                      body->substr(body->size() - 4));
  });
  const std::string body = content();
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized" : "chunked");
    std::size_t sent = 0;
    int calls = 0;
    td::net::HttpRequest request;
    request.method = "PUT";
    request.url = server.url("/put");
    if (sized) request.body_length = body.size();
    request.read_body = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
      // Each even call says that nothing is ready yet, which is distinct from 0, the end of the
      // body. The odd calls hand over at most 7,000 bytes: with a buffer that large, 29 pieces,
      // the last of 4,000, and 0 from then on.
      if (++calls % 2 == 0) return td::net::kBodyNotYet;
      const std::size_t n = std::min({size, body.size() - sent, std::size_t{7'000}});
      std::memcpy(buffer, body.data() + sent, n);
      sent += n;
      return n;
    };
    const auto answer = td::net::exchange(request);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, "PUT " + std::string(sized ? "sized" : "chunked") + " " + std::to_string(body.size()) + " " +
                                body.substr(body.size() - 4));
  }
  td::net::HttpRequest failing;
  failing.method = "POST";
  failing.url = server.url("/post");
  failing.body_length = 1000;
  std::size_t sent = 0;
  failing.read_body = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    // nullopt reports a failure, unlike 0 or kBodyNotYet. At most 100 of the 1,000 announced bytes
    // have been handed over by then.
    if (sent > 0) return std::nullopt;
    sent = std::min(size, std::size_t{100});
    std::memset(buffer, 'x', sent);
    return sent;
  };
  const auto stopped = td::net::exchange(failing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, td::net::HttpFailure::Kind::stopped);
  EXPECT_EQ(whole.load(), 2);
}

TEST(HttpClient, OutgoingConnectionsAreClosedOnExec) {
  // Declared ahead of the server because the handler refers to it, and filled in before the first
  // request, since the port is known only once the server exists.
  std::uint16_t port = 0;
  TestServer server([&port](Request request) -> asio::awaitable<HandlerResult> {
    std::string flag = client_end_flag(request.remote, port);
    if (!td::net::is_websocket_upgrade(request)) co_return Response::text(200, flag);
    co_return Response::upgrade([request, flag](td::net::Upgraded connection) -> asio::awaitable<void> {
      auto ws = co_await td::net::WebSocket::accept(std::move(connection), request);
      if (ws) (void)co_await ws->write(flag);
    });
  });
  port = server.port();
  auto fetched = td::net::fetch(at(server.url("/")));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->body, "cloexec");

  // Kept in a named variable because the coroutine reads port through the closure, which must
  // outlive run_sync. Errors are returned as text, so a failed comparison shows the reason.
  auto over_websocket = [&]() -> asio::awaitable<std::string> {
    auto ws = co_await td::net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!ws) co_return "connect failed: " + ws.error();
    auto message = co_await ws->read();
    co_return message ? message->data : message.error();
  };
  EXPECT_EQ(td::test::run_sync(over_websocket()), "cloexec");
}

}  // namespace
