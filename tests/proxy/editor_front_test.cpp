// The editor's front: the program's own listener on the editor port, in front of code-server's
// Unix socket. Another account of this computer gets nothing of the editor, at the front or at the
// socket, and the editor's port proxy relays only this user's and the workspace's listeners.

#include "proxy/server/editor_front.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/io_threads.h"
#include "net/loopback_listen.h"
#include "net/other_account_listener.h"
#include "proxy_test_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using local = asio::local::stream_protocol;

[[maybe_unused]] const auto& kEditorFrontFolder = td::test::test_dir();

// code-server as the front sees it: HTTP with keep-alive and a WebSocket echo on a Unix socket,
// answering each request with what it heard ("editor:<target> host:<host> origin:<origin>").
class SocketEditor {
 public:
  explicit SocketEditor(fs::path socket) : threads_(1), acceptor_(threads_.context()), socket_(std::move(socket)) {
    // Binding a Unix socket fails when its path already exists, so a file left there has to go
    // first. Removing a path that is not there is no error.
    fs::remove(socket_);
    acceptor_.open();
    acceptor_.bind(local::endpoint(socket_.native()));
    acceptor_.listen();
    // Detached, so nobody waits for this coroutine. It uses the members through `this`, and the
    // destructor has to end it before they go.
    asio::co_spawn(threads_.context(), accept(), asio::detached);
  }
  // Stopping in the body matters: acceptor_, mutex_ and heard_ are declared after threads_ and so
  // are destroyed before it, while a coroutine could still be using them.
  ~SocketEditor() { threads_.stop(); }
  // Returns a copy made under the lock, because serve() may append on its own thread while the
  // test reads.
  std::vector<std::string> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, peer] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A coroutine for each peer lets accept() go on at once, so a WebSocket that stays open does
      // not hold up the next connection.
      asio::co_spawn(threads_.context(), serve(std::move(peer)), asio::detached);
    }
  }
  asio::awaitable<void> serve(local::socket peer) {
    // Kept outside the loop: a read may take in bytes of the following request, and these must
    // still be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(peer, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string seen = fmt::format("editor:{} host:{} origin:{}", std::string(request.target()),
                                           std::string(request[http::field::host]),
                                           std::string(request[http::field::origin]));
      {
        // Recorded before anything is answered, so a client that has its answer can rely on
        // heard() holding its request. The braces end the lock before the next co_await, since a
        // mutex must not stay locked while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        heard_.push_back(seen);
      }
      if (beast::websocket::is_upgrade(request)) {
        // The socket moves into the WebSocket stream, so the HTTP loop can't go on after this. The
        // inner loop therefore leaves by co_return only.
        beast::websocket::stream<local::socket> ws(std::move(peer));
        // The handshake has already been read off the socket as a request, so it is handed over
        // here instead of being read again.
        auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return;
        for (;;) {
          beast::flat_buffer message;
          auto [read_ec, got] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
          if (read_ec) co_return;
          // Echoes in the kind received: a text message goes back as text, a binary one as binary.
          ws.text(ws.got_text());
          auto [write_ec, put] = co_await ws.async_write(message.data(), asio::as_tuple(asio::use_awaitable));
          if (write_ec) co_return;
        }
      }
      http::response<http::string_body> answer{http::status::ok, request.version()};
      answer.set(http::field::content_type, "text/plain");
      answer.body() = seen;
      answer.keep_alive(request.keep_alive());
      // Sets the content length from the body, so it has to follow the body's assignment. Without
      // a length, a client on a kept-alive connection couldn't tell where the answer ends.
      answer.prepare_payload();
      auto [write_ec, put] = co_await http::async_write(peer, answer, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !request.keep_alive()) co_return;
    }
  }

  // Declared first because acceptor_ is built on its context, and must also be destroyed before
  // it.
  td::net::IoThreads threads_;
  local::acceptor acceptor_;
  fs::path socket_;
  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
};

// The front on `port` (0: one the system picks), served by threads of the test.
class FrontUnderTest {
 public:
  explicit FrontUnderTest(fs::path socket, std::uint16_t port = 0) : threads_(2) {
    td::proxy::EditorFrontOptions options;
    options.port = port;
    options.code_server_socket = std::move(socket);
    // Short, because the held-port test waits for the front to try again after the other listener
    // has gone.
    options.retry_pause = std::chrono::milliseconds(50);
    // Runs on a thread of the front, not the test's, hence the lock and the notification that
    // wakes port().
    options.on_listening = [this](std::uint16_t bound) {
      std::lock_guard lock(mutex_);
      port_ = bound;
      changed_.notify_all();
    };
    // Keeps only the latest report: a further failed try overwrites the text and the flag
    // together, under one lock, so held() never pairs values of two reports.
    options.on_held = [this](const std::string& error, bool foreign) {
      std::lock_guard lock(mutex_);
      held_ = error;
      foreign_ = foreign;
      changed_.notify_all();
    };
    asio::co_spawn(threads_.context(),
                   td::proxy::run_editor_front(
                       std::move(options),
                       td::proxy::ConnectionThreads{[this]() -> asio::any_io_executor { return threads_.executor(); }}),
                   asio::detached);
  }
  // Ends the front before mutex_ and changed_ are destroyed, as its callbacks use both.
  ~FrontUnderTest() { threads_.stop(); }
  // The port, once the front listens (0 if it does not within the limit).
  std::uint16_t port(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a front that listened before this call is seen
    // at once. The wait's own result isn't needed, because port_ is still 0 after a timeout.
    changed_.wait_for(lock, limit, [this] { return port_ != 0; });
    return port_;
  }
  // Why the port could not be taken, once it could not.
  std::optional<std::pair<std::string, bool>> held(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return held_.has_value(); });
    if (!held_) return std::nullopt;
    return std::pair(*held_, foreign_);
  }

 private:
  td::net::IoThreads threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t port_ = 0;
  std::optional<std::string> held_;
  bool foreign_ = false;
};

// A folder of the test's own for the editor's socket, as the program's is: only root enters it.
fs::path socket_folder(const std::string& name) {
  const fs::path folder = td::test::test_dir() / name;
  fs::create_directories(folder);
  // `replace` sets exactly the owner's rights, whatever the umask left on the new folder. Without
  // entry to the folder, another account can't reach a socket in it.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return folder;
}

td::net::HttpResponse get(const std::string& url, td::net::Headers headers = {}) {
  td::net::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = std::chrono::seconds(20);
  auto answer = td::net::fetch(request);
  // A failed fetch is noted as a test failure but doesn't end the test. The caller gets an empty
  // response, so its own checks fail as well.
  EXPECT_TRUE(answer) << url << ": " << (answer ? "" : answer.error());
  return answer ? *answer : td::net::HttpResponse{};
}

// A command's standard output, run as the account nobody (65534).
std::string as_nobody(const std::string& command) {
  // The command is put between single quotes and so must not contain any, which is why the curl
  // lines quote with double ones. User, group and extra groups are all dropped, so no right of
  // root's groups remains. The redirection stands outside the quotes and also catches errors of
  // setpriv itself.
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return out;
}

TEST(EditorFront, TheEditorIsServedFromItsSocketOnBothFamiliesWithTheClientsOwnNames) {
  const fs::path socket = socket_folder("both-families") / "code-server.sock";
  SocketEditor editor(socket);
  FrontUnderTest front(socket);
  const std::uint16_t port = front.port();
  ASSERT_NE(port, 0);
  for (const std::string host : {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)}) {
    SCOPED_TRACE(host);
    const auto answer = get(fmt::format("http://{}/stable/workbench?folder=/home/velk", host));
    EXPECT_EQ(answer.status, 200);
    // Nothing follows "origin:" because get() sends no Origin here. The host is the one from the
    // URL, which shows that the front passes it on unchanged.
    EXPECT_EQ(answer.body, fmt::format("editor:/stable/workbench?folder=/home/velk host:{} origin:", host));
    // The editor's own page: no other origin is told it may read it.
    EXPECT_FALSE(answer.headers.contains("access-control-allow-origin"));
    EXPECT_FALSE(answer.headers.contains("access-control-allow-methods"));
  }
  // The page's WebSockets (the workbench, its terminals and extension host) reach code-server with
  // the page's own Host and Origin, which code-server's origin check compares.
  const std::string origin = fmt::format("http://localhost:{}", port);
  auto echoed = td::test::websocket_round_trip(fmt::format("ws://127.0.0.1:{}/stable/socket", port), "hello",
                                               {{"Origin", origin}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "hello");
  // The upgrade is the last request sent, and it was recorded before the handshake was accepted,
  // so back() is surely that one.
  EXPECT_THAT(editor.heard().back(), HasSubstr(fmt::format("host:127.0.0.1:{} origin:{}", port, origin)));
  // The front's names are this process's for as long as it listens.
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(td::net::own_loopback_name(name, port));
}

TEST(EditorFront, AForeignHostGetsNothingOfTheEditor) {
  const fs::path socket = socket_folder("foreign-host") / "code-server.sock";
  SocketEditor editor(socket);
  FrontUnderTest front(socket);
  ASSERT_NE(front.port(), 0);
  for (const std::string host : {"editor.example", "127.0.0.1.nip.io:7380", "velk.localhost.example"}) {
    const auto answer = get(fmt::format("http://127.0.0.1:{}/", front.port()), {{"Host", host}});
    EXPECT_EQ(answer.status, 403) << host;
  }
  // Shows that the refusal came before anything was passed to the socket, not after.
  EXPECT_TRUE(editor.heard().empty());
}

TEST(EditorFront, WithoutCodeServerTheFrontSaysSo) {
  // The folder exists but no SocketEditor is made, so nothing listens at this path. The front must
  // take its port all the same and answer for itself.
  const fs::path socket = socket_folder("no-editor") / "code-server.sock";
  FrontUnderTest front(socket);
  ASSERT_NE(front.port(), 0);
  const auto answer = get(fmt::format("http://127.0.0.1:{}/healthz", front.port()));
  EXPECT_EQ(answer.status, 502);
  EXPECT_THAT(answer.body, HasSubstr("Cannot reach the editor"));
}

TEST(EditorFront, AnotherAccountGetsNoPageHealthOrUpgradeAtTheFrontOrTheSocket) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to act as another account";
  const fs::path socket = socket_folder("other-account") / "code-server.sock";
  SocketEditor editor(socket);
  FrontUnderTest front(socket);
  const std::uint16_t port = front.port();
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string command;
  };
  const std::string at = fmt::format("http://127.0.0.1:{}", port);
  // fmt turns the doubled braces into %{http_code}, which curl prints after the body. An answer
  // therefore ends in a space and the status, such as " 403".
  for (const Case& c : std::vector<Case>{
           {"the workbench page", fmt::format("curl -s -w \" %{{http_code}}\" {}/", at)},
           {"the health answer", fmt::format("curl -s -w \" %{{http_code}}\" {}/healthz", at)},
           {"by [::1]", fmt::format("curl -s -w \" %{{http_code}}\" http://[::1]:{}/healthz", port)},
           {"a WebSocket upgrade",
            fmt::format("curl -s -w \" %{{http_code}}\" -H \"Connection: Upgrade\" -H \"Upgrade: websocket\" "
                        "-H \"Sec-WebSocket-Version: 13\" -H \"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\" {}/x",
                        at)},
           {"a port through the editor's proxy", fmt::format("curl -s -w \" %{{http_code}}\" {}/proxy/{}/", at, port)},
       }) {
    SCOPED_TRACE(c.name);
    const std::string out = as_nobody(c.command);
    EXPECT_THAT(out, HasSubstr("Tessaren's editor answers only this computer's desktop user and the workspace."));
    EXPECT_THAT(out, HasSubstr(" 403"));
  }
  // code-server's own socket is no way round the front.
  EXPECT_THAT(as_nobody(fmt::format("curl -s -w \" %{{http_code}}\" --unix-socket {} http://x/healthz", socket.native())),
              HasSubstr(" 000"));
  // Covers the attempt on the socket too, where curl's 000 means that no HTTP answer came back at
  // all.
  EXPECT_TRUE(editor.heard().empty());
}

TEST(EditorFront, ThePortProxyRelaysThisUsersListenerSandboxedAndNeverAnotherAccounts) {
  const fs::path socket = socket_folder("port-proxy") / "code-server.sock";
  SocketEditor editor(socket);
  FrontUnderTest front(socket);
  const std::uint16_t port = front.port();
  ASSERT_NE(port, 0);
  td::test::TestServer own(
      [](td::net::Request request) -> asio::awaitable<td::net::HandlerResult> {
        // Answers with the target and Host as they arrived, so the checks below can see what the
        // front rewrote.
        co_return td::net::Response::text(200, "own:" + request.target + " host:" + std::string(*request.header("host")));
      },
      td::test::open_upstream());
  const auto relayed = get(fmt::format("http://127.0.0.1:{}/proxy/{}/a/b?x=1", port, own.port()));
  EXPECT_EQ(relayed.status, 200);
  // /proxy/<port> is cut off, leaving /a/b?x=1 with its query, and Host names the relayed server
  // instead of the front.
  EXPECT_EQ(relayed.body, fmt::format("own:/a/b?x=1 host:127.0.0.1:{}", own.port()));
  // Another server's bytes on the editor's origin, which the control API trusts: never its script.
  EXPECT_THAT(std::string(relayed.headers.get("content-security-policy").value_or("")), HasSubstr("sandbox"));
  EXPECT_EQ(relayed.headers.get("x-content-type-options"), "nosniff");
  const auto absolute = get(fmt::format("http://127.0.0.1:{}/absproxy/{}/a/b", port, own.port()));
  // The absproxy form keeps its whole path: the server sees /absproxy/<port>/a/b, and only Host is
  // rewritten.
  EXPECT_EQ(absolute.body, fmt::format("own:/absproxy/{}/a/b host:127.0.0.1:{}", own.port(), own.port()));
  EXPECT_TRUE(editor.heard().empty()) << "the port proxy is the front's, not code-server's";

  // Placed in the middle so that the first half also runs without root.
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntheirs");
  ASSERT_NE(theirs.port(), 0);
  for (const std::string form : {"proxy", "absproxy"}) {
    const auto refused = get(fmt::format("http://127.0.0.1:{}/{}/{}/", port, form, theirs.port()));
    EXPECT_EQ(refused.status, 403) << form;
    EXPECT_THAT(refused.body, HasSubstr("belongs to another account")) << form;
    EXPECT_EQ(theirs.next_connection(), 0) << form << ": nothing of the request was sent";
  }
}

TEST(EditorFront, ASocketServedByAnotherAccountIsNotTheEditor) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  // Another account's folder in one every account may enter (the test's own folder is root's alone).
  std::string name = (fs::temp_directory_path() / "td-front-XXXXXX").native();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer, and fs::path is built only afterwards.
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  const fs::path open_folder(name);
  // Others may enter the folder but not list it, which is enough to reach a socket whose path they
  // know.
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  const fs::path folder = open_folder / "theirs";
  fs::create_directories(folder);
  // The other account must own the folder to create its socket there.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Declared before the listener and the front, so it is destroyed after both, and it also runs
  // when a later ASSERT returns early.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{open_folder};
  const fs::path socket = folder / "code-server.sock";
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntheirs", 65534,
                                        td::test::ListenAt{.unix_path = socket.native()});
  ASSERT_NE(theirs.port(), 0);
  FrontUnderTest front(socket);
  ASSERT_NE(front.port(), 0);
  const auto answer = get(fmt::format("http://127.0.0.1:{}/", front.port()));
  EXPECT_EQ(answer.status, 502);
  // This text tells the case from the missing editor, which also gives 502: here something
  // listens, but its owner is wrong.
  EXPECT_THAT(answer.body, HasSubstr("served by pid"));
  EXPECT_EQ(theirs.next_connection(), 0) << "nothing of the request was sent";
}

TEST(EditorFront, APortWhoseOtherFamilyAnotherAccountHoldsIsTakenOnlyOnceItIsFree) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  const fs::path socket = socket_folder("held-port") / "code-server.sock";
  SocketEditor editor(socket);
  // Optional, so that the listener can be ended in the middle of the test by reset().
  std::optional<td::test::OtherAccountListener> theirs;
  theirs.emplace("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntheirs", 65534, td::test::ListenAt{.v6 = true});
  const std::uint16_t port = theirs->port();
  ASSERT_NE(port, 0);
  FrontUnderTest front(socket, port);
  const auto held = front.held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->second) << "another account's";
  EXPECT_THAT(held->first, HasSubstr("uid 65534"));
  // 300 ms is six times the retry pause of 50 ms, which leaves room for several tries that must
  // all fail.
  EXPECT_EQ(front.port(std::chrono::milliseconds(300)), 0) << "no half of the port is taken while the other is theirs";
  for (const char* name : {"localhost", "127.0.0.1"}) EXPECT_FALSE(td::net::own_loopback_name(name, port));
  theirs.reset();
  ASSERT_EQ(front.port(), port);
  // Asks over [::1], the family the other account held, to show that the front now has that half
  // as well.
  EXPECT_EQ(get(fmt::format("http://[::1]:{}/x", port)).body, fmt::format("editor:/x host:[::1]:{} origin:", port));
}

}  // namespace
