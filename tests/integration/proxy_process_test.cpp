// The reverse proxy as the running program serves it: workspace ports in both address forms and
// over WebSocket, health without a network, the guard, and a stop through the control API that
// its supervisor heals.

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "net/websocket.h"
#include "program_log.h"

namespace {

namespace asio = boost::asio;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A request that gets no answer is recorded as a non-fatal failure and turned into an empty
// response, so callers can read status and body without a check of their own. An error status such
// as 502 is still an answer and comes back as it is.
td::net::HttpResponse fetch(const std::string& method, const std::string& url, td::net::Headers headers = {}) {
  td::net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = std::chrono::seconds(20);
  auto response = td::net::fetch(request);
  EXPECT_TRUE(response) << url << ": " << (response ? "" : response.error());
  return response ? *response : td::net::HttpResponse{};
}

using td::testing_support::announced_port;
using td::testing_support::program_log;

// Each round searches the whole log from its start, so a line written before the call counts too.
// Wait only for texts that no earlier step of the run can have logged.
bool log_shows(const AppHome& home, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (program_log(home).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Tells only whether something accepts TCP on the loopback port; no HTTP is sent, and the socket
// closes on return.
bool connects(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

// One program run serves all the steps, and their order matters: the restart takes the proxy down,
// so it comes after everything that needs it up.
TEST(ProxyProcess, ServesWorkspacePortsGuardsRequestsAndComesBackAfterAStop) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  // The cloud service cannot be reached: nothing listens on port 1.
  AppProcess app(home, {}, {{"TD_FERRIN_HOST", "127.0.0.1:1"}}, TD_APP_BINARY);
  // The ports are read from the log, where 0 means nothing was announced in time. Both asserts end
  // the test then, as every URL below is built from these numbers.
  const int proxy = announced_port(home, R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))");
  const int control = announced_port(home, R"(\[control\] AI control API on http://127\.0\.0\.1:([0-9]+))");
  ASSERT_GT(proxy, 0) << program_log(home);
  ASSERT_GT(control, 0) << program_log(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy);

  // The upstream's handler writes seen_host and the test body reads it, so both take the lock.
  // Both variables are declared before the server and so outlive it.
  std::mutex mutex;
  std::string seen_host;
  td::net::ServerOptions open;
  open.access.check_headers = false;
  td::test::TestServer upstream(
      [&](td::net::Request request) -> asio::awaitable<td::net::HandlerResult> {
        if (request.path() == "/ws") {
          // The request is captured by value because the echo loop runs after this handler has
          // returned.
          co_return td::net::Response::upgrade([request](td::net::Upgraded connection) -> asio::awaitable<void> {
            auto socket = co_await td::net::WebSocket::accept(std::move(connection), request);
            if (!socket) co_return;
            while (auto message = co_await socket->read()) {
              if (!co_await socket->write(message->data)) co_return;
            }
          });
        }
        {
          std::lock_guard lock(mutex);
          seen_host = std::string(request.header("host").value_or(""));
        }
        // The body repeats the target the upstream received, which shows what the proxy forwarded:
        // /proxy/40123/f must arrive as /f.
        co_return td::net::Response::text(200, "file " + request.target);
      },
      open);
  const std::string u = std::to_string(upstream.port());

  const auto by_path = fetch("GET", base + "/proxy/" + u + "/f");
  EXPECT_EQ(by_path.body, "file /f");
  const auto by_host = fetch("GET", base + "/f", {{"Host", u + ".localhost:" + std::to_string(proxy)}});
  EXPECT_EQ(by_host.body, "file /f");
  {
    std::lock_guard lock(mutex);
    // The by_host request overwrote what the by_path one stored, so this checks the Host rewriting
    // of the second form.
    EXPECT_EQ(seen_host, "127.0.0.1:" + u);
  }
  const auto nowhere = fetch("GET", base + "/proxy/9/");
  EXPECT_EQ(nowhere.status, 502);
  EXPECT_THAT(nowhere.body, StartsWith("Cannot reach container port 9: "));
  EXPECT_TRUE(log_shows(home, "[proxy] Forward error to port 9: "));

  // The URL is passed as an argument, not captured, so the coroutine frame holds its own copy.
  const auto echoed = td::test::run_sync([](std::string url) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto socket = co_await td::net::WebSocket::connect(url);
    if (!socket) co_return std::unexpected(socket.error());
    co_await socket->write("through the relay");
    auto message = co_await socket->read();
    co_await socket->close();
    if (!message) co_return std::unexpected(message.error());
    co_return message->data;
  }("ws://127.0.0.1:" + std::to_string(proxy) + "/proxy/" + u + "/ws"));
  EXPECT_EQ(echoed, "through the relay");

  const auto health = fetch("GET", base + "/health");
  EXPECT_EQ(health.status, 200);
  // The text is compared whole, so a new or renamed field fails here. ok stays true although
  // ferrin_reachable is false.
  EXPECT_EQ(health.body, R"({"browser_connected":false,"ferrin_reachable":false,"ok":true,"service":"td-proxy",)"
                         R"("sse_connections":0,"window_mode":"webview"})");

  // A page of the proxy's own name may call the proxy back; the names of other servers may not.
  const std::string own = "http://127.0.0.1:" + std::to_string(proxy);
  EXPECT_EQ(fetch("GET", base + "/health", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(fetch("GET", base + "/health", {{"Origin", "https://evil.example"}}).status, 403);
  const auto ours = fetch("GET", base + "/health", {{"Origin", own}});
  EXPECT_EQ(ours.headers.get("access-control-allow-origin"), own);
  // The control port does accept connections, so 403 instead of 502 shows that the proxy refused
  // the number itself.
  const auto own_port = fetch("GET", base + "/proxy/" + std::to_string(control) + "/health");
  EXPECT_EQ(own_port.status, 403);
  EXPECT_EQ(own_port.body,
            "Port " + std::to_string(control) + " is one of Tessaren's own service ports and is not proxied");
  for (const auto* answer : {&by_path, &by_host, &nowhere, &health, &ours, &own_port}) {
    for (const auto& h : answer->headers) EXPECT_NE(h.value, "*") << h.name;
  }

  const auto restart = fetch("POST", "http://127.0.0.1:" + std::to_string(control) + "/proxy/restart");
  const auto answer = nlohmann::json::parse(restart.body, nullptr, false);
  EXPECT_EQ(answer.value("ok", false), true) << restart.body;
  // The answer comes while the stop is still under way, hence the wait for the log line below.
  EXPECT_EQ(answer.value("status", ""), "stopping");
  EXPECT_THAT(answer.value("narrative", ""), HasSubstr("Poll GET http://127.0.0.1:" + std::to_string(proxy) + "/health."));
  ASSERT_TRUE(log_shows(home, "[proxy] stopped on request (POST /proxy/restart); the watchdog rebinds it"));
  const std::string rebinding =
      "[proxy] watchdog: :" + std::to_string(proxy) + " not answering, rebinding the proxy (attempt 1)";
  // The watchdog may already have acted: a port that still connects is accepted only if the
  // rebinding line is in the log.
  EXPECT_TRUE(!connects(proxy) || program_log(home).find(rebinding) != std::string::npos);
  ASSERT_TRUE(log_shows(home, rebinding, std::chrono::seconds(90))) << program_log(home);
  bool back = false;
  // The log line announces the attempt, not its success, so the port is polled for about 30 s (600
  // waits of 50 ms).
  for (int i = 0; i < 600 && !back; ++i) {
    back = connects(proxy);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back);
  // The old base URL must work again, which proves that the proxy came back on the same port and
  // still forwards.
  EXPECT_EQ(fetch("GET", base + "/proxy/" + u + "/again").body, "file /again");
}

}  // namespace
