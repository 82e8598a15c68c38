// Workspace ports through the real proxy over loopback: HTTP forwarding in both address forms,
// answers relayed as they arrive, the 502s, the own-port refusal and the WebSocket relay.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/other_account_listener.h"
#include "proxy/ports/relay_owner.h"
#include "proxy/ports/websocket_relay.h"
#include "proxy_test_support.h"
#include "raw_http.h"
#include "support/test_clock.h"

namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using td::test::body_of;
using td::test::get;
using td::test::ProxyUnderTest;
using td::test::RawClient;
using td::test::ScriptedUpstream;
using td::test::TestServer;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kPortProxyFolder = td::test::test_dir();

struct Seen {
  std::string method;
  std::string target;
  td::net::Headers headers;
  std::string body;
  std::uint16_t from_port = 0;  // the proxy's end of the upstream connection
};

// An HTTP upstream that records what it got and answers "upstream:<target>"; with `idle`, it
// closes a kept-alive connection that long after its last answer.
class RecordingUpstream {
 public:
  explicit RecordingUpstream(std::optional<std::chrono::milliseconds> idle = std::nullopt)
      : server_(
            [this](td::net::Request request) -> asio::awaitable<td::net::HandlerResult> {
              auto body = co_await request.read_body();
              {
                std::lock_guard lock(mutex_);
                seen_.push_back({request.method, request.target, request.headers, body.value_or("<unreadable>"),
                                 request.remote.port()});
              }
              td::net::Response answer = td::net::Response::text(200, "upstream:" + request.target);
              answer.close = request.target.find("close-after") != std::string::npos;
              co_return answer;
            },
            [&] {
              auto options = td::test::open_upstream();
              if (idle) options.limits.idle_time = *idle;
              return options;
            }()) {}
  std::vector<Seen> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::uint16_t port() const { return server_.port(); }
  Seen last() const {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  TestServer server_;
};

TEST(PortProxy, ForwardsBothAddressFormsWithTheTargetAsHost) {
  ProxyUnderTest proxy;
  ASSERT_NE(proxy.port(), 0);
  RecordingUpstream upstream;
  const std::string u = std::to_string(upstream.port());
  const std::string p = std::to_string(proxy.port());
  struct Case {
    std::string method;
    std::string path;
    td::net::Headers headers;
    std::string upstream_target;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/proxy/" + u, {}, "/"},
           {"GET", "/proxy/" + u + "/a/b?x=1&y=2", {}, "/a/b?x=1&y=2"},
           {"DELETE", "/proxy/" + u + "/item?", {}, "/item?"},
           {"GET", "/a/b?x=1", {{"Host", u + ".localhost:" + p}, {"Connection", "keep-alive"}}, "/a/b?x=1"},
           {"OPTIONS", "/pre", {{"Host", u + ".localhost"}, {"Origin", "http://" + u + ".localhost"}}, "/pre"},
       }) {
    td::net::HttpRequest request;
    request.method = c.method;
    request.url = proxy.url(c.path);
    request.headers = c.headers;
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, "upstream:" + c.upstream_target) << c.path;
    const Seen seen = upstream.last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.upstream_target);
    EXPECT_EQ(seen.headers.count("host"), 1u) << c.path;
    EXPECT_EQ(seen.headers.get("host"), "127.0.0.1:" + u) << c.path;
    // The client's connection options are for its own connection; the upstream's is kept as the
    // upstream allows.
    EXPECT_FALSE(seen.headers.contains("connection")) << c.path;
    // The page's Origin goes up unchanged on plain HTTP; the answer names it back.
    EXPECT_EQ(seen.headers.get("origin"), c.headers.get("origin"));
    EXPECT_EQ(answer.headers.get("access-control-allow-origin"), c.headers.get("origin"));
  }
}

// Whether the upstream's end of the connection from `from` to its port is still established, as
// the kernel's table shows it.
bool upstream_end_established(std::uint16_t port, std::uint16_t from) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  const std::string remote = fmt::format("0100007F:{:04X}", from);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state;
    fields >> slot >> l >> r >> state;
    if (l == local && r == remote) return state == "01";
  }
  return false;
}

// Sends GET /proxy/<upstream><target> on the client's one connection and waits for the recording
// upstream's answer to it.
void ask_on_kept_client(td::test::LoopbackSocket& client, std::uint16_t proxy_port, const std::string& upstream,
                        const std::string& target) {
  EXPECT_TRUE(client.send_all("GET /proxy/" + upstream + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(proxy_port) + "\r\n\r\n"));
  std::string bytes;
  const std::string want = "upstream:" + target;
  for (int i = 0; i < 200 && bytes.find(want) == std::string::npos; ++i) {
    if (!client.read_some(bytes, std::chrono::milliseconds(100)) && bytes.empty()) break;
  }
  EXPECT_NE(bytes.find(want), std::string::npos) << target << ": " << bytes;
}

// The owner check is paid once per upstream connection: one the upstream keeps alive serves the
// next requests of the same proxy thread, and one the upstream closed (at its answer, or while it
// lay idle) is never sent on again.
TEST(PortProxy, KeptUpstreamConnectionsServeTheNextRequestsUntilTheUpstreamEndsThem) {
  ProxyUnderTest proxy;
  RecordingUpstream upstream(std::chrono::milliseconds(300));
  const std::string u = std::to_string(upstream.port());
  td::test::LoopbackSocket client(proxy.port());
  ASSERT_TRUE(client.connected());
  const auto ask = [&](const std::string& target) { ask_on_kept_client(client, proxy.port(), u, target); };
  ask("/one");
  ask("/two");
  ask("/three/close-after");
  ask("/four");
  // Once the upstream has closed the kept connection while it lay idle, the next request goes on a
  // new one.
  const std::uint16_t kept = upstream.all().back().from_port;
  for (int i = 0; i < 500 && upstream_end_established(upstream.port(), kept); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(upstream_end_established(upstream.port(), kept));
  ask("/five");
  const auto seen = upstream.all();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].from_port, seen[0].from_port) << "the second request reused the first one's connection";
  EXPECT_EQ(seen[2].from_port, seen[0].from_port);
  EXPECT_NE(seen[3].from_port, seen[2].from_port) << "the upstream closed that connection at its answer";
  EXPECT_NE(seen[4].from_port, seen[3].from_port) << "the upstream closed that connection while it was idle";
}

// A kept connection ages on the router's clock: once it has lain idle for kIdleKeep there, the
// proxy closes it rather than send on it, and the next request goes on a new one.
TEST(PortProxy, AKeptUpstreamConnectionIdleForItsTimeOnTheRoutersClockIsNotSentOnAgain) {
  td::test::TestClock clock(td::test::TestClock::Mode::manual);
  td::proxy::RouterOptions options;
  options.clock = &clock;
  ProxyUnderTest proxy(std::move(options));
  RecordingUpstream upstream;
  const std::string u = std::to_string(upstream.port());
  td::test::LoopbackSocket client(proxy.port());
  ASSERT_TRUE(client.connected());
  const auto ask = [&](const std::string& target) { ask_on_kept_client(client, proxy.port(), u, target); };
  ask("/one");
  clock.advance(td::proxy::kIdleKeep - std::chrono::milliseconds(1));
  ask("/two");
  clock.advance(td::proxy::kIdleKeep);
  ask("/three");
  const auto seen = upstream.all();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].from_port, seen[0].from_port) << "kept for less than its time: reused";
  EXPECT_NE(seen[2].from_port, seen[1].from_port) << "kept for its whole time: closed";
}

TEST(PortProxy, ForwardsLargeBodiesWholeWhateverTheirFraming) {
  ProxyUnderTest proxy;
  RecordingUpstream upstream;
  std::string body(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) % 251);
  for (const bool chunked : {false, true}) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = proxy.url("/proxy/" + std::to_string(upstream.port()) + "/upload");
    request.body = body;
    if (chunked) request.headers = {{"Transfer-Encoding", "chunked"}};
    const auto answer = td::test::fetch_ok(request);
    EXPECT_EQ(answer.status, 200);
    const Seen seen = upstream.last();
    EXPECT_EQ(seen.body.size(), body.size()) << chunked;
    EXPECT_TRUE(seen.body == body) << chunked;
    EXPECT_EQ(seen.headers.get("content-length"), std::to_string(body.size()));
    EXPECT_FALSE(seen.headers.contains("transfer-encoding"));
  }
}

TEST(PortProxy, RelaysAnswersWithTheUpstreamsPoliciesAndWithoutItsFraming) {
  ProxyUnderTest proxy;
  std::string pieces;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string piece = std::string(1000 + i, static_cast<char>('a' + i % 26));
    pieces += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    expected += piece;
  }
  ScriptedUpstream upstream("HTTP/1.1 207 Multi-Status\r\n"
                            "X-Frame-Options: DENY\r\n"
                            "Content-Security-Policy: frame-ancestors 'none'\r\n"
                            "Connection: keep-alive\r\n"
                            "Keep-Alive: timeout=5\r\n"
                            "X-Custom: one\r\n"
                            "Transfer-Encoding: chunked\r\n"
                            "Set-Cookie: a=1\r\n"
                            "x-custom: two\r\n"
                            "Access-Control-Allow-Origin: http://upstream.example\r\n"
                            "\r\n" +
                            pieces + "0\r\n\r\n");
  const std::string u = std::to_string(upstream.port());
  const std::string p = std::to_string(proxy.port());
  using ::testing::ElementsAre;
  // The host form: upstream headers first (a repeated name kept together, its framing and content
  // policies among them: what it asks of browsers holds under our name too), then the proxy's two;
  // the framing is the proxy's own. The upstream's allowed origin gives way to the one the server
  // writes, in its place: a second value would make the browser refuse the answer.
  const auto by_host = get(proxy.url("/page"), {{"Host", u + ".localhost:" + p}, {"Origin", "http://" + u + ".localhost:" + p}});
  EXPECT_EQ(by_host.status, 207);
  EXPECT_EQ(by_host.body, expected);
  std::vector<std::string> names;
  for (const auto& h : by_host.headers) names.push_back(h.name);
  EXPECT_THAT(names, ElementsAre("x-frame-options", "content-security-policy", "x-custom", "x-custom", "set-cookie",
                                 "access-control-allow-origin", "access-control-allow-methods",
                                 "access-control-allow-headers", "transfer-encoding"));
  EXPECT_EQ(by_host.headers.fields()[0].value, "DENY");
  EXPECT_EQ(by_host.headers.fields()[1].value, "frame-ancestors 'none'");
  EXPECT_EQ(by_host.headers.fields()[5].value, "http://" + u + ".localhost:" + p);

  // The path form serves it under the proxy's own origin, where the proxy's routes are: as a
  // sandboxed document that no browser sniffs into another type.
  const auto by_path = get(proxy.url("/proxy/" + u + "/page"), {{"Origin", "http://127.0.0.1:" + p}});
  EXPECT_EQ(by_path.status, 207);
  EXPECT_EQ(by_path.body, expected);
  names.clear();
  for (const auto& h : by_path.headers) names.push_back(h.name);
  EXPECT_THAT(names, ElementsAre("x-frame-options", "content-security-policy", "x-custom", "x-custom", "set-cookie",
                                 "access-control-allow-origin", "access-control-allow-methods",
                                 "access-control-allow-headers", "content-security-policy", "x-content-type-options",
                                 "transfer-encoding"));
  EXPECT_EQ(by_path.headers.fields()[8].value, "sandbox allow-scripts allow-forms allow-popups allow-downloads");
  EXPECT_EQ(by_path.headers.fields()[9].value, "nosniff");
}

TEST(PortProxy, KeepsTheClientConnectionAndFramesForTheClientsVersion) {
  ProxyUnderTest proxy;
  ScriptedUpstream sized("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ScriptedUpstream chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  ScriptedUpstream until_close("HTTP/1.0 200 OK\r\n\r\nhello");

  RawClient client(proxy.port());
  const std::string request = "GET /proxy/" + std::to_string(sized.port()) + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  client.send(request + request);
  EXPECT_EQ(body_of(client.read_response()), "hello");
  EXPECT_EQ(body_of(client.read_response()), "hello");
  client.send(request);
  EXPECT_EQ(body_of(client.read_response()), "hello");

  RawClient old_client(proxy.port());
  old_client.send("GET /proxy/" + std::to_string(chunked.port()) + "/ HTTP/1.0\r\nHost: localhost\r\n\r\n");
  const std::string whole = old_client.read_all();
  EXPECT_THAT(whole, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(whole, HasSubstr("connection: close\r\n"));
  EXPECT_EQ(body_of(whole), "hello");

  RawClient chunked_client(proxy.port());
  chunked_client.send("GET /proxy/" + std::to_string(until_close.port()) + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  chunked_client.shutdown_send();
  const std::string framed = chunked_client.read_all();
  EXPECT_THAT(framed, HasSubstr("transfer-encoding: chunked\r\n"));
  EXPECT_EQ(body_of(framed), "5\r\nhello\r\n0\r\n\r\n");
}

TEST(PortProxy, AnswersHeadAndInterimAnswersLikeTheUpstreamMeantThem) {
  ProxyUnderTest proxy;
  struct Case {
    std::string method;
    std::string upstream_answer;
    std::string status_line;
    std::string in_answer;  // a header, or the body
  };
  for (const Case& c : std::vector<Case>{
           // The length of what a GET would get, and no body.
           {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\n", "\r\ncontent-length: 5\r\n\r\nHTTP"},
           {"POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
            "HTTP/1.1 201 Created\r\n", "\r\n\r\nokHTTP"},
           {"GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n",
            "the upstream switched protocols on a plain request"},
       }) {
    ScriptedUpstream upstream(c.upstream_answer);
    RawClient client(proxy.port());
    const std::string request = c.method + " /proxy/" + std::to_string(upstream.port()) +
                                "/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
    client.send(request + "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string wire = client.read_all();
    EXPECT_THAT(wire, StartsWith(c.status_line)) << c.method;
    EXPECT_THAT(wire, HasSubstr(c.in_answer)) << c.method;
    EXPECT_THAT(wire, HasSubstr("HTTP/1.1 204 No Content")) << "the connection carries on after " << c.method;
  }
}

TEST(PortProxy, AnswersBadGatewayWhenTheUpstreamFailsBeforeItsHead) {
  ProxyUnderTest proxy;
  const std::uint16_t closed = td::test::free_port();
  ScriptedUpstream silent("");
  ScriptedUpstream garbage("not http at all\r\n\r\n");
  struct Case {
    std::uint16_t port;
    std::string error_start;
  };
  for (const Case& c : std::vector<Case>{{closed, "Connection refused"},
                                         {0, ""},
                                         {silent.port(), "connection closed before message completed"},
                                         {garbage.port(), ""}}) {
    const auto answer = get(proxy.url("/proxy/" + std::to_string(c.port) + "/x"));
    EXPECT_EQ(answer.status, 502) << c.port;
    EXPECT_EQ(answer.headers, (td::net::Headers{{"content-type", "text/plain"}, {"content-length",
                                                                                 std::to_string(answer.body.size())}}));
    EXPECT_THAT(answer.body, StartsWith(fmt::format("Cannot reach container port {}: {}", c.port, c.error_start)));
    EXPECT_TRUE(td::test::wait_for_log(fmt::format("[proxy] Forward error to port {}: ", c.port)));
  }
}

TEST(PortProxy, SendsTheRequestOnceAnUpstreamSlowToTakeItsConnectionTakesIt) {
  ProxyUnderTest proxy;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // A listener with a full queue drops the proxy's attempt to connect, and the kernel tries
  // again a second later, once the test has made room: the proxy's request must wait for it.
  std::vector<tcp::acceptor> set_aside;
  tcp::acceptor listener(io);
  for (;;) {
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.listen(1);
    if (!td::proxy::is_own_service_port(listener.local_endpoint().port())) break;
    set_aside.push_back(std::move(listener));
    listener = tcp::acceptor(io);
  }
  const std::uint16_t port = listener.local_endpoint().port();
  // A backlog of one holds two made connections.
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(io);
    fillers.back().connect(listener.local_endpoint());
  }

  RawClient client(proxy.port());
  client.send("GET /proxy/" + std::to_string(port) + "/slow HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 2; ++i) listener.accept().close();
  fillers.clear();

  pollfd ready{listener.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1) << "the proxy never connected again";
  tcp::socket upstream = listener.accept();
  asio::streambuf head;
  asio::read_until(upstream, head, "\r\n\r\n");
  const std::string got(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  EXPECT_THAT(got, StartsWith("GET /slow HTTP/1.1\r\n"));
  asio::write(upstream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")));
  upstream.close();
  const std::string answer = client.read_all();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body_of(answer), "slow");
}

// This process's sockets bound to `port` (`peer` false) or connected to it (`peer` true).
std::vector<int> sockets_at(std::uint16_t port, bool peer) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    const int named = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
    if (named == 0 && address.sin_family == AF_INET && ntohs(address.sin_port) == port) fds.push_back(fd);
  }
  return fds;
}

TEST(PortProxy, ItsListenerClientAndUpstreamSocketsAreClosedOnExec) {
  ProxyUnderTest proxy;
  // An upstream that reads the request and never answers holds both legs open while we look.
  for (const std::string extra : {"", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"}) {
    ScriptedUpstream silent("", /*keep_open=*/true);
    RawClient client(proxy.port());
    client.send("GET /proxy/" + std::to_string(silent.port()) + "/x HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
    ASSERT_FALSE(silent.first_head().empty()) << extra;
    const auto own = sockets_at(proxy.port(), false);
    const auto upstream = sockets_at(silent.port(), true);
    // The listener and the accepted client; the proxy's leg to the upstream.
    ASSERT_GE(own.size(), 2u) << extra;
    ASSERT_EQ(upstream.size(), 1u) << extra;
    for (int fd : own) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " " << extra;
    EXPECT_TRUE(::fcntl(upstream.front(), F_GETFD) & FD_CLOEXEC) << extra;
  }
}

// Any account of this computer may listen on a loopback port. Relayed, its page would run under
// our name, so the proxy relays only the desktop user's own listeners (and the workspace's), asks
// the kernel about the very connection before it sends a byte, and shows a refusal page in their
// place that is no script of anyone's.
TEST(PortProxy, RelaysNoListenerOfAnotherAccount) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  td::proxy::reset_relay_trust();
  ProxyUnderTest proxy;
  const std::string page = "<!doctype html><script>fetch('/auth-token')</script>";
  td::test::OtherAccountListener theirs(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", page.size(),
      page));
  ASSERT_NE(theirs.port(), 0);
  RecordingUpstream mine;
  const std::string t = std::to_string(theirs.port());
  const std::string p = std::to_string(proxy.port());
  struct Case {
    std::string method;
    std::string path;
    td::net::Headers headers;
    std::string body;
  } cases[] = {
      {"GET", "/evil.html", {{"Host", t + ".localhost:" + p}}, ""},
      {"GET", "/proxy/" + t + "/evil.html", {}, ""},
      {"POST", "/evil", {{"Host", t + ".localhost:" + p}, {"Content-Type", "application/json"}}, R"({"secret":1})"},
      {"GET", "/socket",
       {{"Host", t + ".localhost:" + p}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       ""},
      {"GET", "/proxy/" + t + "/socket",
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       ""},
  };
  for (const Case& c : cases) {
    td::net::HttpRequest request;
    request.method = c.method;
    request.url = proxy.url(c.path);
    request.headers = c.headers;
    request.body = c.body;
    const auto answer = td::test::fetch_ok(request);
    const std::string shown = c.method + " " + c.path;
    EXPECT_EQ(answer.status, 403) << shown << ": " << answer.body;
    EXPECT_THAT(answer.body, HasSubstr("Port " + t + " is not relayed")) << shown;
    EXPECT_EQ(answer.body.find("auth-token"), std::string::npos) << shown;
    EXPECT_EQ(answer.headers.get("content-type"), "text/html; charset=utf-8") << shown;
    EXPECT_THAT(std::string(answer.headers.get("content-security-policy").value_or("")), StartsWith("sandbox")) << shown;
    EXPECT_EQ(answer.headers.get("x-content-type-options"), "nosniff") << shown;
    EXPECT_FALSE(answer.headers.get("access-control-allow-origin")) << shown;
    // The listener heard a connection, and not a byte on it.
    EXPECT_EQ(theirs.next_connection(), 0) << shown;
  }
  // Named once in the log, however many times it was asked for.
  ASSERT_TRUE(td::test::wait_for_log("[proxy] Port " + t + " is held by pid "));
  EXPECT_EQ(td::test::count_of(td::test::log_text(), "[proxy] Port " + t + " is held by"), 1u);
  EXPECT_THAT(td::test::log_text(), HasSubstr("uid 65534, and the workspace machine is not running: not relayed"));

  // The desktop user's own server is relayed as ever, in both forms.
  const std::string m = std::to_string(mine.port());
  EXPECT_EQ(get(proxy.url("/a"), {{"Host", m + ".localhost:" + p}}).body, "upstream:/a");
  EXPECT_EQ(get(proxy.url("/proxy/" + m + "/b")).body, "upstream:/b");
  // A page of the other account's port host is no origin the proxy takes to another port host;
  // the desktop user's own one is.
  const auto across = get(proxy.url("/c"), {{"Host", m + ".localhost:" + p}, {"Origin", "http://" + t + ".localhost:" + p}});
  EXPECT_EQ(across.status, 403);
  EXPECT_THAT(across.body, HasSubstr("cross-origin browser requests are not allowed"));
  EXPECT_NE(mine.last().target, "/c");
  RecordingUpstream other_of_mine;
  const auto own_across = get(proxy.url("/d"), {{"Host", m + ".localhost:" + p},
                                                {"Origin", "http://" + std::to_string(other_of_mine.port()) + ".localhost:" + p}});
  EXPECT_EQ(own_across.body, "upstream:/d");
}

TEST(PortProxy, NeverReachesTessarensOwnPorts) {
  ProxyUnderTest proxy;
  const std::string p = std::to_string(proxy.port());
  struct Case {
    std::string path;
    td::net::Headers headers;
    std::string port;
  };
  for (const Case& c : std::vector<Case>{
           {"/proxy/47084/health", {}, "47084"},
           {"/proxy/+47084/", {}, "47084"},
           {"/proxy/" + p + "/proxy/" + p + "/", {}, p},
           {"/health", {{"Host", "1420.localhost:" + p}}, "1420"},
           {"/", {{"Host", "47085.localhost"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, "47085"},
           {"/proxy/8770/status", {}, "8770"},
           {"/proxy/47080/", {}, "47080"},
       }) {
    const auto answer = get(proxy.url(c.path), c.headers);
    EXPECT_EQ(answer.status, 403) << c.path;
    EXPECT_EQ(answer.body, "Port " + c.port + " is one of Tessaren's own service ports and is not proxied");
    EXPECT_EQ(answer.headers.get("content-type"), "text/plain");
  }
  EXPECT_TRUE(td::test::wait_for_log("[proxy] Refused to proxy port 47084"));
}

TEST(WebSocketRelay, EchoesThroughBothFormsAndRewritesOrigin) {
  ProxyUnderTest proxy;
  TestServer echo(td::test::websocket_echo(), td::test::open_upstream());
  const std::string u = std::to_string(echo.port());
  const std::string base = "ws://127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(td::test::websocket_round_trip(base + "/proxy/" + u + "/ws", "hello"), "hello");
  EXPECT_EQ(td::test::websocket_round_trip(base + "/proxy/" + u + "/ws", std::string(100'000, 'x')),
            std::string(100'000, 'x'));

  ScriptedUpstream recorder("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true);
  RawClient client(proxy.port());
  client.send("GET /ws?token=abc HTTP/1.1\r\nHost: " + std::to_string(recorder.port()) +
              ".localhost\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5"
              "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" +
              std::to_string(recorder.port()) + ".localhost\r\n\r\n");
  const std::string head = recorder.first_head();
  const std::string target = "127.0.0.1:" + std::to_string(recorder.port());
  EXPECT_THAT(head, StartsWith("GET /ws?token=abc HTTP/1.1\r\nHost: " + target + "\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nOrigin: http://" + target + "\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nsec-websocket-key: a2V5a2V5a2V5a2V5a2V5a2V5\r\n"));
  EXPECT_EQ(head.find(".localhost"), std::string::npos);
}

// A relay runs on the relays' own thread once the handshake is through: the connection threads
// that accepted it may end first (as each test's proxy does), and the relay's own end then
// reaches nothing of theirs.
TEST(WebSocketRelay, ARelayEndsOnItsOwnAfterTheThreadsThatAcceptedItAreGone) {
  ScriptedUpstream upstream("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", /*keep_open=*/true);
  std::optional<RawClient> client;
  {
    ProxyUnderTest proxy;
    client.emplace(proxy.port());
    client->send("GET /proxy/" + std::to_string(upstream.port()) +
                 "/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_THAT(client->read_response(), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  }
  // The client's end ends the relay, which closes the connection.
  client->shutdown_send();
  EXPECT_EQ(client->read_all(), "");
}

// The upstream's answer to a handshake, as the client of the proxy sees it.
std::string handshake_through(std::uint16_t proxy_port, std::uint16_t upstream_port) {
  RawClient client(proxy_port);
  client.send("GET /proxy/" + std::to_string(upstream_port) +
              "/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
  client.shutdown_send();
  return client.read_all();
}

TEST(WebSocketRelay, ChecksTheUpstreamsWholeAnswerHead) {
  ProxyUnderTest proxy;
  const std::string frame("\x81\x05hello", 7);
  struct Case {
    std::string upstream_answer;
    std::string client_sees;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{
           // A frame in the same packet as the 101 reaches the client first, byte for byte.
           {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: abc=\r\n\r\n" + frame,
            "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
            "sec-websocket-accept: abc=\r\n\r\n" + frame,
            ""},
           {"HTTP/1.1 101 Switching Protocols\r\nSEC-WEBSOCKET-ACCEPT: abc=\r\nsec-WebSocket-Protocol: chat\r\n"
            "Sec-Websocket-Extensions: permessage-deflate\r\nX-Other: no\r\n\r\n",
            "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
            "sec-websocket-accept: abc=\r\nsec-websocket-protocol: chat\r\n"
            "sec-websocket-extensions: permessage-deflate\r\n\r\n",
            ""},
           {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
            "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
            "sec-websocket-accept: \r\n\r\n",
            ""},
           // "101" in the body of a refusal is not an acceptance.
           {"HTTP/1.1 403 Forbidden\r\nContent-Length: 11\r\n\r\nno 101 here", "Upstream rejected WebSocket upgrade",
            "[proxy] Upstream rejected WebSocket: HTTP/1.1 403 Forbidden"},
           {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: a\x01z\r\n\r\n",
            "Upstream rejected WebSocket upgrade", "its sec-websocket-accept cannot be passed on"},
           {"", "No response from upstream", ""},
       }) {
    ScriptedUpstream upstream(c.upstream_answer);
    const std::string seen = handshake_through(proxy.port(), upstream.port());
    if (c.client_sees.starts_with("HTTP/1.1 101")) {
      EXPECT_EQ(seen, c.client_sees);
    } else {
      EXPECT_THAT(seen, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
      EXPECT_EQ(body_of(seen), c.client_sees);
      EXPECT_EQ(seen.find("access-control"), std::string::npos);
      EXPECT_EQ(seen.find("content-type"), std::string::npos);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(td::test::wait_for_log(c.log)) << c.log;
    }
  }

  const std::uint16_t closed = td::test::free_port();
  const std::string refused = handshake_through(proxy.port(), closed);
  EXPECT_EQ(body_of(refused), "Cannot reach port " + std::to_string(closed));
  EXPECT_TRUE(td::test::wait_for_log("[proxy] WebSocket connect error to 127.0.0.1:" + std::to_string(closed) + ": "));
}

}  // namespace
