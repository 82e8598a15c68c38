// Answers whose body arrives piece by piece: how they are framed for the client, and whether the
// connection carries on after them.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/body_stream.h"
#include "net/http_server.h"
#include "net/loopback_test_support.h"

namespace {

namespace asio = boost::asio;
using td::net::HandlerResult;
using td::net::Request;
using td::net::Response;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kStreamedResponseFolder = td::test::test_dir();

// Hands out the pieces, then the end or, when given, a failure.
class Pieces final : public td::net::BodyStream {
 public:
  // Both arguments are taken by value and moved in, so a stream owns its own copies and does not
  // depend on the test table.
  Pieces(std::vector<std::string> pieces, std::optional<std::string> failure)
      : pieces_(std::move(pieces)), failure_(std::move(failure)) {}
  // Each call gives one piece; once they run out it gives the failure if there is one, otherwise
  // an empty view. The view points into pieces_, which is never changed after construction, so it
  // stays valid as long as the stream does. An empty piece would look the same as the end, so the
  // cases use only pieces with bytes in them.
  asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    if (at_ < pieces_.size()) co_return std::string_view(pieces_[at_++]);
    if (failure_) co_return std::unexpected(*failure_);
    co_return std::string_view();
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> failure_;
  std::size_t at_ = 0;
};

struct Case {
  std::string name;
  // May carry further header lines after a line break, as the keep-alive case does; the test adds
  // the Host line and the blank line behind it.
  std::string request_line;  // method, target, version
  unsigned status;
  // Unset means the handler adds no content-length, which leaves the framing to the server.
  std::optional<std::string> length;
  std::vector<std::string> pieces;
  std::optional<std::string> failure;
  std::string wire;    // the first answer as the client reads it
  bool carries_on;     // the connection answers the next request
};

// The connection can carry on only when the client can tell where the body ended: at the declared
// byte count, at the zero chunk, or because the status or method allows no body. In "longer than
// declared", 5 bytes meet a length of 3, so "abc" is sent and the connection stays usable. In
// "shorter than declared", 5 of 10 bytes arrive; on an open connection the client would take the
// next answer for the missing five, so it must close. A chunked body that fails gets no "0" chunk,
// which is how the client sees that it is incomplete.
TEST(StreamedResponse, FramesThePiecesForTheClientAndKeepsTheConnectionWhenItCan) {
  const std::vector<Case> cases = {
      {"declared length", "GET /s HTTP/1.1", 200, "10", {"hello", "world"}, {},
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ncontent-length: 10\r\n\r\nhelloworld", true},
      {"chunked for 1.1", "GET /s HTTP/1.1", 200, {}, {"ab", "cde"}, {},
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", true},
      {"empty chunked", "GET /s HTTP/1.1", 200, {}, {}, {},
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"until close for 1.0", "GET /s HTTP/1.0", 200, {}, {"ab", "cde"}, {},
       "HTTP/1.0 200 OK\r\nx-up: 1\r\nconnection: close\r\n\r\nabcde", false},
      {"1.0 with length", "GET /s HTTP/1.0\r\nConnection: keep-alive", 200, "5", {"ab", "cde"}, {},
       "HTTP/1.0 200 OK\r\nx-up: 1\r\ncontent-length: 5\r\nconnection: keep-alive\r\n\r\nabcde", true},
      {"longer than declared", "GET /s HTTP/1.1", 200, "3", {"ab", "cde"}, {},
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ncontent-length: 3\r\n\r\nabc", true},
      {"cut short", "GET /s HTTP/1.1", 200, "10", {"hello"}, "upstream went away",
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ncontent-length: 10\r\n\r\nhello", false},
      {"shorter than declared", "GET /s HTTP/1.1", 200, "10", {"hello"}, {},
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ncontent-length: 10\r\n\r\nhello", false},
      {"chunked cut short", "GET /s HTTP/1.1", 200, {}, {"ab"}, "upstream went away",
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n", false},
      {"failure before any piece", "GET /s HTTP/1.1", 502, {}, {}, "no answer",
       "HTTP/1.1 502 Bad Gateway\r\nx-up: 1\r\ntransfer-encoding: chunked\r\n\r\n", false},
      {"head keeps the length", "HEAD /s HTTP/1.1", 200, "10", {"hello", "world"}, {},
       "HTTP/1.1 200 OK\r\nx-up: 1\r\ncontent-length: 10\r\n\r\n", true},
      {"no content", "GET /s HTTP/1.1", 204, {}, {"ignored"}, {}, "HTTP/1.1 204 No Content\r\nx-up: 1\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    td::test::TestServer server([&c](Request request) -> asio::awaitable<HandlerResult> {
      // The second request lands here; its body "next" proves that the connection was still being
      // served.
      if (request.path() != "/s") co_return Response::text(200, "next");
      Response response;
      response.status = c.status;
      response.headers.add("x-up", "1");
      response.headers.add("transfer-encoding", "chunked");  // never sent as the handler's own
      if (c.length) response.headers.add("content-length", *c.length);
      // A stream is used up by reading it, so each request gets a new one.
      response.body_stream = std::make_shared<Pieces>(c.pieces, c.failure);
      co_return response;
    });
    td::test::RawClient client(server.port());
    // Both requests go out before anything is read. The second asks for close, so read_all also
    // comes to an end in the cases where the connection carries on.
    client.send(c.request_line + "\r\nHost: 127.0.0.1\r\n\r\nGET /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string wire = client.read_all();
    // This has to stop the test on a mismatch: with an answer shorter than c.wire, the substr
    // below would throw.
    ASSERT_TRUE(wire.starts_with(c.wire)) << c.name << ":\n" << wire;
    const std::string rest = wire.substr(c.wire.size());
    if (c.carries_on) {
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n") && rest.ends_with("\r\n\r\nnext")) << c.name << ":\n" << rest;
    } else {
      EXPECT_EQ(rest, "") << c.name;
    }
  }
}

}  // namespace

namespace {

TEST(StreamedResponse, LineBreaksInHeadersBecomeSpaces) {
  // The carriage return comes last, after 70 ordinary characters, so a search that gave up early
  // in a long value would miss it.
  const std::string long_value = std::string(70, 'v') + "\r";
  td::test::TestServer server([&](Request) -> asio::awaitable<HandlerResult> {
    Response response;
    // Each of the two characters becomes its own space, hence the double space in "a  Injected:
    // yes"; left as they were, they would start a new header line.
    response.headers.add("x-line", "a\r\nInjected: yes");
    response.headers.add("x-lone\n", "b\nc");
    response.headers.add("x-long", long_value);
    response.headers.add("x-plain", std::string(70, 'p'));
    response.headers.add("x-empty", "");
    response.body_stream = std::make_shared<Pieces>(std::vector<std::string>{"ok"}, std::nullopt);
    co_return response;
  });
  td::test::RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string wire = client.read_all();
  // Comparing the whole answer also fixes the order of the headers, and shows that the long plain
  // value and the empty one pass through unchanged.
  EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nx-line: a  Injected: yes\r\nx-lone : b c\r\nx-long: " + std::string(70, 'v') +
                      " \r\nx-plain: " + std::string(70, 'p') +
                      "\r\nx-empty: \r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n2\r\nok\r\n0\r\n\r\n");
}

}  // namespace
