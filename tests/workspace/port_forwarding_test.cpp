// The forwarded-port registry and its host forwarders: the actions and their answers, the
// listing, the rewritten request head, whole exchanges relayed through a stand-in of
// code-server's port proxy (tests/standins/code-server-proxy), the loop back through the shared
// loopback, and GET/POST /velk-port-hints over this build's control API.

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "extension_standin.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "net/other_account_listener.h"
#include "shell/app_shell.h"
#include "support/requirement.h"
#include "workspace/ports/host_forwarder.h"
#include "workspace/ports/port_forwarding.h"
#include "workspace/ports/port_hint_routes.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using td::test::free_port;
using td::test::log_text;
using td::test::wait_for_log;
namespace fs = std::filesystem;

// The line a forwarder logs once it listens. An "open" answers before the outcome of the bind is
// known, so tests wait for this line before they connect to the port.
std::string forwarder_started(std::uint16_t port) {
  return fmt::format("[port-fwd] Host proxy :{} \u2192 container :{} (via code-server proxy)", port, port);
}

// Checks the head rewriting as plain text in and text out, with no socket: forwarded port 5173,
// editor port 7380 and marker "M" are arguments.
TEST(ForwardedHead, PathUnderProxyHostOfTheEditorCloseAndMarker) {
  struct Case {
    std::string head;
    std::string want;
  };
  // The two added headers go after the client's own and just before the blank line, so each
  // expected head below ends with this same text.
  const std::string tail = "connection: close\r\nx-tessaren-port-forward: M\r\n\r\n";
  // In the first case "/app?x=1" gains "/proxy/5173" in front with its query kept, and Host now
  // names port 7380. A head without a Host line gains none, a "Host:" inside the request target is
  // left alone, and a request line with no target stays as it was. The prefix is put straight
  // before the target without adding a slash, so "T" turns into "/proxy/5173T".
  for (const Case& c : std::initializer_list<Case>{
           {"GET /app?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nAccept: */*\r\n\r\n",
            "GET /proxy/5173/app?x=1 HTTP/1.1\r\nHost: localhost:7380\r\nAccept: */*\r\n" + tail},
           // Only a header line named exactly "Host" is rewritten.
           {"POST /a HTTP/1.1\r\nX-Forwarded-Host: a.example\r\nhost: b\r\nHost: c\r\n\r\n",
            "POST /proxy/5173/a HTTP/1.1\r\nX-Forwarded-Host: a.example\r\nhost: b\r\nHost: localhost:7380\r\n" + tail},
           {"GET /Host: HTTP/1.1\r\n\r\n", "GET /proxy/5173/Host: HTTP/1.1\r\n" + tail},
           {"GET / HTTP/1.1\r\n\r\n", "GET /proxy/5173/ HTTP/1.1\r\n" + tail},
           {"GET\r\n\r\n", "GET\r\n" + tail},
           // The method's letters never take the path's place.
           {"GET T HTTP/1.1\r\n\r\n", "GET /proxy/5173T HTTP/1.1\r\n" + tail},
       }) {
    EXPECT_EQ(forwarded_request_head(c.head, 5173, 7380, "M"), c.want) << c.head;
  }

  // The marker's header name matches in any letter case and spaces around the value are dropped.
  // Another value does not count, nor does the same text inside the request line, which a client
  // could have in its URL.
  EXPECT_TRUE(carries_marker("GET / HTTP/1.1\r\nX-Tessaren-Port-Forward:  M \r\n\r\n", "M"));
  EXPECT_FALSE(carries_marker("GET / HTTP/1.1\r\nx-tessaren-port-forward: N\r\n\r\n", "M"));
  EXPECT_FALSE(carries_marker("GET /?x-tessaren-port-forward: M HTTP/1.1\r\n\r\n", "M"));
  EXPECT_FALSE(forward_marker().empty());
}

// The registry outlives a single test, so each test ends by resetting it. Without that, a
// forwarder left open would show up in the next test's listing and upset the exact counts checked
// there.
class PortForwarding : public ::testing::Test {
 protected:
  void SetUp() override { td::test::test_dir(); }
  void TearDown() override { reset_port_forwarding(); }
};

// Refused registrations must leave no trace, and the accepted ones show how a requested lifetime
// becomes an expiry time.
TEST_F(PortForwarding, RegisterRefusalsAndStoredValues) {
  const std::uint16_t port = free_port();
  struct Refusal {
    json body;
    std::string error;
  };
  // A missing, empty or non-string field and a null body all get the same answer. The value of
  // "expose" is matched by exact case, and an empty string is refused, not taken as absent.
  for (const Refusal& r : std::initializer_list<Refusal>{
           {{{"name", "n"}}, "register requires 'name' and 'reason'"},
           {{{"name", "n"}, {"reason", ""}}, "register requires 'name' and 'reason'"},
           {{{"name", 5}, {"reason", "r"}}, "register requires 'name' and 'reason'"},
           {nullptr, "register requires 'name' and 'reason'"},
           {{{"name", "n"}, {"reason", "r"}, {"expose", "EXTERNAL"}}, "expose must be 'internal', 'external', or 'either'"},
           {{{"name", "n"}, {"reason", "r"}, {"expose", ""}}, "expose must be 'internal', 'external', or 'either'"},
       }) {
    EXPECT_EQ(handle_port_forward(port, "register", r.body, base::system_clock()), (json{{"error", r.error}, {"ok", false}})) << r.body;
  }
  // The empty listing after the loop shows that none of the refusals stored an entry or started a
  // forwarder.
  EXPECT_EQ(list_forwarded_ports(), (json{{"count", 0}, {"entries", json::array()}, {"forwarded_ports", json::array()},
                                          {"ok", true}}));

  struct Ttl {
    json value;
    // Seconds expected between registered_at and expires_at; nullopt stands for a null expires_at.
    std::optional<std::uint64_t> added;
  };
  std::uint16_t next = 0;
  // 7200 is cut to the ceiling of 3600, while 0 is kept and expires at the moment of registration.
  // A negative, fractional or string value does not refuse the registration; it only leaves it
  // without an expiry.
  for (const Ttl& t : std::initializer_list<Ttl>{{7200, 3600}, {0, 0}, {90, 90}, {-5, std::nullopt},
                                                 {1.5, std::nullopt}, {"60", std::nullopt}}) {
    // Each case needs its own port, as a second registration of the same one would answer
    // "already_registered" and ignore the new lifetime. The entries are internal, so nothing is
    // bound and fixed numbers from 40000 up will do.
    const std::uint16_t p = static_cast<std::uint16_t>(40000 + next++);
    json answer = handle_port_forward(p, "register",
                                      {{"name", "n"}, {"reason", "r"}, {"expose", "internal"}, {"ttl_seconds", t.value}}, base::system_clock());
    // The newest entry is expected last. The ports rise from case to case, so this holds whether
    // the listing is ordered by port or by time of registration, and the assertion below stops the
    // test if it does not hold.
    const json entry = list_forwarded_ports()["entries"].back();
    ASSERT_EQ(entry["port"], p);
    if (t.added) {
      // Measured from the entry's own registered_at, not from a clock read here, so a second that
      // ticks over during the test cannot break the comparison.
      EXPECT_EQ(answer["expires_at"], entry["registered_at"].get<std::uint64_t>() + *t.added) << t.value;
    } else {
      EXPECT_TRUE(answer["expires_at"].is_null()) << t.value;
    }
  }
}

TEST_F(PortForwarding, InternalEitherAndTheListing) {
  const std::uint16_t internal = free_port();
  // An internal port gets the editor's proxy path but no host address, and no expiry because no
  // ttl_seconds was sent.
  EXPECT_EQ(handle_port_forward(internal, "register",
                                {{"name", "n"}, {"reason", "r"}, {"expose", "internal"}, {"source", "ext"}}, base::system_clock()),
            (json{{"expires_at", nullptr},
                  {"exposed_via", "internal"},
                  {"host_url", nullptr},
                  {"ok", true},
                  {"port", internal},
                  {"proxy_url", fmt::format("/proxy/{}/", internal)},
                  {"status", "registered"}}));
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] registered :{} as 'n' (ext, expose=internal, proxy=false)", internal)));
  // Opening an internal port succeeds without starting a forwarder: the registration's "expose"
  // wins over the request.
  EXPECT_EQ(handle_port_forward(internal, "open", nullptr, base::system_clock()),
            (json{{"name", "n"}, {"ok", true}, {"port", internal}, {"status", "internal_registered_no_proxy"}}));
  // A second registration does not overwrite the first. The answer carries the stored name and
  // reason, "n" and "r", not the "other" and "x" just sent.
  EXPECT_EQ(handle_port_forward(internal, "register", {{"name", "other"}, {"reason", "x"}}, base::system_clock()),
            (json{{"expose", "internal"}, {"name", "n"}, {"ok", true}, {"port", internal}, {"reason", "r"},
                  {"status", "already_registered"}}));

  const std::uint16_t either = free_port();
  // "either" starts a forwarder at once and is reported as "external". With no source given, the
  // log line shows "?" in its place.
  json answer = handle_port_forward(either, "register", {{"name", "cb"}, {"reason", "oauth"}, {"expose", "either"}}, base::system_clock());
  EXPECT_EQ(answer["exposed_via"], "external");
  EXPECT_EQ(answer["host_url"], fmt::format("http://localhost:{}", either));
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] registered :{} as 'cb' (?, expose=either, proxy=true)", either)));
  EXPECT_TRUE(wait_for_log(forwarder_started(either)));

  const std::uint16_t opened = free_port();
  // A port nobody registered can be opened too, and opening it again is harmless: the second call
  // finds the forwarder and starts no other.
  EXPECT_EQ(handle_port_forward(opened, "open", nullptr, base::system_clock()),
            (json{{"host_url", fmt::format("http://localhost:{}", opened)}, {"ok", true}, {"port", opened},
                  {"status", "proxy_created"}}));
  EXPECT_EQ(handle_port_forward(opened, "open", nullptr, base::system_clock())["status"], "already_forwarded");

  json listing = list_forwarded_ports();
  // "count" is the number of forwarders, here for `either` and `opened`, while "entries" also
  // holds the internal registration. Hence 2 against 3.
  EXPECT_EQ(listing["count"], 2);
  EXPECT_EQ(listing["entries"].size(), 3u);
  for (const json& entry : listing["entries"]) {
    if (entry["port"] == opened) {
      // A forwarder without a registration is still listed, with a null name, "registered" false,
      // and a fixed reason and source filled in.
      EXPECT_EQ(entry, (json{{"expose", "external"}, {"has_proxy", true}, {"name", nullptr}, {"port", opened},
                             {"reason", "unregistered: watcher fallback (likely VS Code extension OAuth callback)"},
                             {"registered", false}, {"source", "watcher"}}));
    } else if (entry["port"] == internal) {
      EXPECT_EQ(entry["has_proxy"], false);
      EXPECT_EQ(entry["source"], "ext");
      EXPECT_TRUE(entry["client_url_hint"].is_null());
    }
  }

  // close keeps the registration; unregister takes both; open after close starts anew.
  EXPECT_EQ(handle_port_forward(either, "close", nullptr, base::system_clock())["status"], "proxy_removed");
  // Closing twice is no error; the status alone tells the caller that there was nothing left to
  // close.
  EXPECT_EQ(handle_port_forward(either, "close", nullptr, base::system_clock())["status"], "not_forwarded");
  listing = list_forwarded_ports();
  for (const json& entry : listing["entries"]) {
    if (entry["port"] == either) {
      EXPECT_EQ(entry["has_proxy"], false);
    }
  }
  EXPECT_EQ(handle_port_forward(either, "open", nullptr, base::system_clock())["status"], "proxy_created");
  // Both flags are true: the forwarder is the one just reopened, and the registration is the first
  // one, which outlived the close.
  EXPECT_EQ(handle_port_forward(either, "unregister", nullptr, base::system_clock()),
            (json{{"had_proxy", true}, {"had_registration", true}, {"ok", true}, {"port", either},
                  {"status", "unregistered"}}));
  // Unregistering a port that was never known also answers ok, with both flags false, so callers
  // can clean up without checking first.
  EXPECT_EQ(handle_port_forward(1, "unregister", nullptr, base::system_clock()),
            (json{{"had_proxy", false}, {"had_registration", false}, {"ok", true}, {"port", 1},
                  {"status", "unregistered"}}));
  // Action names are matched by exact case, and an empty one is an error at this level. Falling
  // back to "open" happens only for a request to the route that leaves the action out.
  for (std::string action : {"Open", ""}) {
    EXPECT_EQ(handle_port_forward(opened, action, nullptr, base::system_clock()),
              (json{{"error", fmt::format("unknown action '{}', use 'register' | 'unregister' | 'open' | 'close'", action)},
                    {"ok", false}}));
  }
}

// The bind happens after "open" has answered, so a failure cannot show in the answer. It is
// logged, and the forwarder then removes its own entry.
TEST_F(PortForwarding, AForwarderThatCannotBindTakesItselfOut) {
  td::test::PortHolder busy;
  const std::uint16_t port = busy.port();
  EXPECT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] Failed to bind host port {}, bind 127.0.0.1:{}: ", port, port)));
  // Polled, because the removal may come a moment after the log line.
  EXPECT_TRUE(testing::eventually([&] { return list_forwarded_ports()["count"] == 0; }));
  busy.release();
  // "proxy_created" and not "already_forwarded" shows that the failed forwarder left nothing
  // behind that would block a new try on the same port.
  EXPECT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  EXPECT_TRUE(wait_for_log(forwarder_started(port)));
}

// Closing and opening again at once: the new forwarder must not race the old one's listener,
// whose close waits on the old forwarder's strand.
TEST_F(PortForwarding, AForwarderOpenedRightAfterACloseBindsEveryTime) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  // There is deliberately no wait between close and open, as a pause would hide the race. The
  // statuses only show what the registry believes; whether the binds worked is checked after the
  // loop.
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(handle_port_forward(port, "close", nullptr, base::system_clock())["status"], "proxy_removed") << round;
    ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created") << round;
  }
  // The last forwarder listens and stays listed.
  EXPECT_TRUE(testing::eventually([&] {
    // Each try uses a new socket, so an attempt refused before the listener is up leaves no state
    // behind for the next.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  }));
  // The whole log is searched, so a failure in any round counts, not just in the last. The comma
  // after the number keeps a longer port that starts with the same digits from matching.
  EXPECT_EQ(log_text().find(fmt::format("Failed to bind host port {},", port)), std::string::npos);
  EXPECT_EQ(list_forwarded_ports()["count"], 1);
}

// code-server's port proxy, as the stand-in plays it.
class EditorProxy {
 public:
  explicit EditorProxy(std::vector<std::pair<std::uint16_t, std::uint16_t>> routes = {}) {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/td-editor-proxy-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::vector<std::string> argv{"python3",      std::string(TD_SOURCE_DIR) + "/tests/standins/code-server-proxy/code_server_proxy.py",
                                  "--ready-file", (dir_ / "ready").string(),
                                  "--log",        (dir_ / "requests.jsonl").string()};
    // A pair such as {5173, 41000} becomes the arguments "--route" and "5173=41000".
    for (auto [from, to] : routes) argv.insert(argv.end(), {"--route", fmt::format("{}={}", from, to)});
    base::ChildLaunch launch{.argv = argv};
    launch.stdout_mode = base::OutputMode::discard;
    launch.kill_grace = std::chrono::milliseconds(500);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    // Waits for content and not just for the file to exist, since the port number is read from it
    // next and an empty text would make std::stoi throw.
    if (!testing::eventually([&] { return !testing::read_file(dir_ / "ready").empty(); }, std::chrono::seconds(60))) {
      throw std::runtime_error("the editor stand-in did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(testing::read_file(dir_ / "ready")));
    published_port_.emplace(port_);
  }
  ~EditorProxy() {
    // The child goes before its directory, because it keeps its request log there.
    child_.reset();
    fs::remove_all(dir_);
  }
  std::uint16_t port() const { return port_; }
  // Reads the log anew on each call, one JSON object per line in order of arrival, so the result
  // covers the requests logged so far.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& line : testing::lines(testing::read_file(dir_ / "requests.jsonl"))) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  fs::path dir_;
  std::optional<base::Child> child_;
  std::uint16_t port_ = 0;
  std::optional<testing::ScopedCodeServerPort> published_port_;
};

std::string header_of(const json& request, std::string_view name) {
  std::string value;
  for (const json& pair : request["headers"]) {
    if (base::iequals(pair[0].get<std::string>(), name)) value += (value.empty() ? "" : ",") + pair[1].get<std::string>();
  }
  return value;
}

TEST_F(PortForwarding, WholeExchangesReachTheWorkspaceServiceThroughTheEditor) {
  // The workspace's service on another port than the forwarded one (as if the workspace did not
  // share the host's loopback), answering far more than one read's worth.
  std::mutex mutex;
  // Filled by the service's handler while the test's own thread reads it, hence the mutex around
  // both uses.
  std::vector<std::size_t> bodies_seen;
  td::test::TestServer service([&](net::Request request) -> boost::asio::awaitable<net::HandlerResult> {
    auto body = co_await request.read_body();
    {
      std::lock_guard lock(mutex);
      bodies_seen.push_back(body ? body->size() : 0);
    }
    // 200,000 letters and the closing "end" make 200,003 bytes. The marker at the tail shows that
    // the last part of the answer arrived, not only the first reads.
    net::Response response = net::Response::text(201, std::string(200'000, 'a') + "end");
    response.headers.add("x-seen-target", request.target);
    co_return response;
  });
  const std::uint16_t port = free_port();
  // The route leads from the forwarded port to the service's real one, so an answer from the
  // service proves that the request went through the editor.
  EditorProxy editor({{port, service.port()}});
  ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  ASSERT_TRUE(wait_for_log(forwarder_started(port)));

  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/app?x=1", port);
  request.body = std::string(40'000, 'b');
  request.timeout = std::chrono::seconds(30);
  auto answer = net::fetch(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body.size(), 200'003u);
  EXPECT_TRUE(answer->body.ends_with("end"));
  // The service sees the client's own target: the "/proxy/<port>" prefix added by the forwarder is
  // taken off again by the editor's side.
  EXPECT_EQ(answer->headers.get("x-seen-target").value_or(""), "/app?x=1");
  {
    std::lock_guard lock(mutex);
    // One entry of the full 40,000 bytes: the body arrived whole, and the request was not sent
    // twice.
    EXPECT_EQ(bodies_seen, std::vector<std::size_t>{40'000});
  }
  const auto seen = editor.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], fmt::format("/proxy/{}/app?x=1", port));
  EXPECT_EQ(header_of(seen[0], "host"), fmt::format("localhost:{}", editor.port()));
  // Searched for and not compared, because a "connection" header of the client's own may be joined
  // in front of the forwarder's.
  EXPECT_NE(header_of(seen[0], "connection").find("close"), std::string::npos);
  EXPECT_EQ(header_of(seen[0], kForwardMarkerHeader), forward_marker());

  // A client that keeps its connection open still gets its whole answer, and the editor's end
  // of the exchange ends the connection.
  td::test::RawClient client(port);
  client.send("GET /two HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
  // read_all returns only when the connection ends. With keep-alive requested, the test would hang
  // here if the forwarder left the connection open after the answer.
  const std::string raw = client.read_all();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 201")) << raw.substr(0, 200);
  EXPECT_TRUE(raw.ends_with("end"));
}

TEST_F(PortForwarding, ARequestThatLoopsBackIsAnswered508) {
  // Nothing listens on the port in the workspace: the editor's proxy reaches the host's port,
  // which is the forwarder itself.
  const std::uint16_t port = free_port();
  EditorProxy editor;
  ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  ASSERT_TRUE(wait_for_log(forwarder_started(port)));

  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/callback?code=1", port);
  request.timeout = std::chrono::seconds(30);
  auto answer = net::fetch(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 508);
  EXPECT_NE(answer->body.find(fmt::format("Nothing is listening on port {} in the workspace", port)), std::string::npos);
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] port {}: the request came back to its own forwarder", port)));
  // A second request here would mean that the forwarder had passed its own request on again, which
  // would go round without end.
  EXPECT_EQ(editor.requests().size(), 1u) << "went round once, not again";
}

// The forwarded address is "localhost:<port>", which browsers try on [::1] first: both families
// take the request to the editor's proxy, and a port whose [::1] another account holds is not
// forwarded at all (the holder is named).
TEST_F(PortForwarding, BothFamiliesAreForwardedAndAPortAnotherAccountHoldsIsNot) {
  td::test::TestServer service([](net::Request) -> boost::asio::awaitable<net::HandlerResult> {
    co_return net::Response::text(200, "service");
  });
  const std::uint16_t port = free_port();
  EditorProxy editor({{port, service.port()}});
  ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  ASSERT_TRUE(wait_for_log(forwarder_started(port)));
  // The same forwarder has to answer on both addresses; the request is plain enough that only the
  // address family differs.
  for (bool v6 : {false, true}) {
    td::test::RawClient client(port, v6);
    client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(client.read_all().ends_with("service")) << (v6 ? "[::1]" : "127.0.0.1");
  }

  // Placed here and not at the top, so that the checks of both families above also run without
  // root.
  if (!td::test::can_switch_user()) TD_REQUIREMENT_MISSING() << "another account's listener needs root";
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntheirs", 65534,
                                        td::test::ListenAt{.v6 = true});
  ASSERT_NE(theirs.port(), 0);
  EXPECT_EQ(handle_port_forward(theirs.port(), "open", nullptr, base::system_clock())["status"], "proxy_created");
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] Failed to bind host port {}, bind [::1]:{}: Address already in use "
                                       "(held by uid 65534",
                                       theirs.port(), theirs.port())));
  // The one that remains is the forwarder from the first half, so the failed one removed only
  // itself.
  EXPECT_TRUE(testing::eventually([&] { return list_forwarded_ports()["count"] == 1; }));
}

// The editor's port held by another account: what a client sends to a forwarded port is not
// handed to it (the connection is judged before a byte goes out).
TEST_F(PortForwarding, NothingIsForwardedToAnotherAccountsListenerOnTheEditorsPort) {
  if (!td::test::can_switch_user()) TD_REQUIREMENT_MISSING() << "another account's listener needs root";
  td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntheirs");
  ASSERT_NE(theirs.port(), 0);
  // Makes the foreign listener's port the editor's for the length of this test, before the
  // forwarder is opened.
  const testing::ScopedCodeServerPort editor_taken(theirs.port());
  const std::uint16_t port = free_port();
  ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  ASSERT_TRUE(wait_for_log(forwarder_started(port)));
  td::test::RawClient client(port);
  client.send("GET /secret?token=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The client gets a closed connection with no bytes at all: neither the listener's "theirs" nor
  // an error page.
  EXPECT_EQ(client.read_all(), "");
  EXPECT_EQ(theirs.next_connection(), 0) << "the request never reached it";
  EXPECT_TRUE(wait_for_log(fmt::format("[loopback] Port {} is held by ", theirs.port())));
}

TEST_F(PortForwarding, EditorDownAndOtherUsers) {
  // A free port with nothing listening on it plays the stopped editor. The forwarder still binds
  // and starts, as it contacts the editor only when a client connects.
  const testing::ScopedCodeServerPort editor_down(free_port());
  const std::uint16_t port = free_port();
  ASSERT_EQ(handle_port_forward(port, "open", nullptr, base::system_clock())["status"], "proxy_created");
  ASSERT_TRUE(wait_for_log(forwarder_started(port)));

  td::test::RawClient client(port);
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(client.read_all(), "");
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] Failed to connect to code-server proxy for port {}: ", port)));

  if (!td::test::can_switch_user()) TD_REQUIREMENT_MISSING() << "another user's connection needs root and setpriv";
  // With the editor down curl would fail in any case, so the log line that follows is what shows
  // that the connection was refused because of who made it.
  EXPECT_NE(td::test::run_as_nobody(fmt::format("curl -sf --max-time 10 http://127.0.0.1:{}/", port)), 0);
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] refused a connection to port {}: ", port)));
}

// The application handle, recording the events the routes send.
class EventRecorder final : public shell::AppShell {
 public:
  // May be called from another thread than the test's, so the list is locked here and events()
  // hands out a copy.
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view, std::string_view, const json&) override {}
  // Calls back at once with an error, so that a caller waiting for a script's result is not left
  // hanging.
  void eval(std::string_view, std::string, EvalCallback done) override { done(std::unexpected(std::string("none"))); }
  Result show_window(std::string_view) override { return {}; }
  Result focus_window(std::string_view) override { return {}; }
  Result attend_window(std::string_view) override { return {}; }
  Result close_window(std::string_view) override { return {}; }
  std::vector<std::string> window_labels() override { return {}; }
  std::expected<std::string, std::string> window_title(std::string_view label) override {
    return std::unexpected("no window labelled " + std::string(label));
  }
  void restart() override {}
  void exit(int) override {}

  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 protected:
  // Runs the job at once on the calling thread, as there is no window loop here to hand it to.
  void run_window_job(std::function<void()> job) override { job(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(PortForwarding, PortHintRoutes) {
  auto app = std::make_shared<EventRecorder>();
  td::test::DispatchHarness harness(app);
  install_port_hint_routes();

  // Numbers outside 1 to 65535, a fraction, a string, a missing field and a body that is not JSON
  // all get the same answer.
  for (std::string body : {R"({"port":0})", R"({"port":-1})", R"({"port":70000})", R"({"port":"3000"})",
                           R"({"port":3000.5})", R"({})", "not json"}) {
    EXPECT_EQ(harness.post("/velk-port-hints", body).body, R"({"error":"missing 'port' field"})") << body;
  }
  // A refused request must not announce a change, since nothing changed.
  EXPECT_TRUE(app->events().empty());

  const std::uint16_t port = free_port();
  auto registered = harness.post(
      "/velk-port-hints",
      json{{"port", port}, {"action", "register"}, {"name", "n"}, {"reason", "r"}, {"expose", "internal"}}.dump());
  // Compared as text and not as parsed JSON, which also fixes the order of the keys and the
  // absence of spaces. The doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(registered.body, fmt::format(R"({{"expires_at":null,"exposed_via":"internal","host_url":null,"ok":true,)"
                                         R"("port":{},"proxy_url":"/proxy/{}/","status":"registered"}})",
                                         port, port));
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] register port {}", port)));
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "velk-port-hints-changed");
  EXPECT_EQ(events[0].second["port"], port);
  EXPECT_EQ(events[0].second["action"], "register");
  EXPECT_EQ(events[0].second["name"], "n");
  // The event carries the listing along with the action. The port is internal, so it appears under
  // "entries" but not among the forwarded ports.
  EXPECT_EQ(events[0].second["forwarded_ports"], json::array());
  EXPECT_EQ(events[0].second["entries"].size(), 1u);

  // No action: "open"; the forwarder's port appears in the listing.
  const std::uint16_t opened = free_port();
  EXPECT_EQ(harness.post("/velk-port-hints", json{{"port", opened}}.dump()).json()["status"], "proxy_created");
  EXPECT_TRUE(wait_for_log(fmt::format("[port-fwd] open port {}", opened)));
  // The key is present with null when the request gave no name, so a listener can read it without
  // checking that it exists.
  EXPECT_TRUE(app->events().back().second["name"].is_null());
  json listing = harness.get("/velk-port-hints").json();
  // The internal port registered earlier is still in the registry, but only the port with a
  // forwarder is listed here and counted.
  EXPECT_EQ(listing["forwarded_ports"], json::array({opened}));
  EXPECT_EQ(listing["count"], 1);
}

}  // namespace
}  // namespace td::workspace
