// The control module's listeners hold both loopback families of their port: a caller that names
// one "localhost" reaches [::1] first. Where another account holds either family of the port a
// listener wants, it does not listen there and its log line names the holder.

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/port_config.h"
#include "control/control_server.h"
#include "control/control_start.h"
#include "control/direct_api_listener.h"
#include "control/discovery_listener.h"
#include "control/discovery_responder.h"
#include "control/oauth_proxy.h"
#include "control/fake_routes.h"
#include "net/loopback_listen.h"
#include "net/loopback_test_support.h"
#include "net/other_account_listener.h"
#include "support/requirement.h"

namespace {

using td::test::RawClient;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kLoopbackFamiliesFolder = td::test::test_dir();

constexpr const char* kTheirs = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntheirs";

std::string get_head(const std::string& path, std::uint16_t port) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", path, port);
}

// One listener of the module: started on a port, and what it logs when the port cannot be had.
struct Listener {
  const char* name;
  // Starts it on the port; the port it listens on (none when it does not), kept alive by `keep`.
  std::function<std::optional<std::uint16_t>(std::uint16_t port, std::shared_ptr<void>& keep)> start;
  // The start of its log line about a port it could not bind.
  std::function<std::string(std::uint16_t port)> refusal;
  // What it answers a plain GET with.
  std::string answer_starts;
};

std::vector<Listener> listeners() {
  return {
      {"control API",
       [](std::uint16_t port, std::shared_ptr<void>& keep) -> std::optional<std::uint16_t> {
         td::control::ControlServerOptions options;
         options.port = port;
         options.bind_attempts = 1;
         options.discovery.candidates = {td::test::free_port()};
         options.recording_marker = td::test::test_dir() / fmt::format("recording-{}.json", td::test::free_port());
         options.routes = {&td::test::fake_routes};
         td::control::ControlStartOptions start;
         start.server = std::move(options);
         auto server = td::control::start_control_server(nullptr, std::move(start));
         if (!server) return std::nullopt;
         auto bound = (*server)->wait_bound();
         keep = std::shared_ptr<td::control::ControlServer>(std::move(*server));
         return bound;
       },
       [](std::uint16_t port) { return fmt::format("[control] bind 127.0.0.1:{} attempt 1/1 failed: ", port); },
       "HTTP/1.1 200"},
      {"discovery listener",
       [](std::uint16_t port, std::shared_ptr<void>& keep) -> std::optional<std::uint16_t> {
         td::control::DiscoveryListenerOptions options;
         options.port = port;
         auto listener = td::control::DiscoveryListener::start(options);
         if (!listener) return std::nullopt;
         const std::uint16_t bound = (*listener)->port();
         keep = std::shared_ptr<td::control::DiscoveryListener>(std::move(*listener));
         return bound;
       },
       [](std::uint16_t port) { return fmt::format("[discover] Failed to bind :{}: ", port); },
       "HTTP/1.1 200"},
      {"direct API",
       [](std::uint16_t port, std::shared_ptr<void>& keep) -> std::optional<std::uint16_t> {
         td::control::DirectApiOptions options;
         options.port = port;
         options.userprofile = td::test::test_dir() / fmt::format("profile-{}", td::test::free_port());
         std::filesystem::create_directories(*options.userprofile);
         auto listener = td::control::DirectApiListener::start(options);
         if (!listener) return std::nullopt;
         const std::uint16_t bound = (*listener)->port();
         keep = std::shared_ptr<td::control::DirectApiListener>(std::move(*listener));
         // Its fallback is a port of its own: the wanted one is not listened on.
         if (bound == port && port != 0) return bound;
         return port == 0 ? std::optional(bound) : std::nullopt;
       },
       [](std::uint16_t port) { return fmt::format("[direct-api] :{} unavailable (", port); },
       "HTTP/1.1 200"},
  };
}

TEST(LoopbackFamilies, EachListenerAnswersOnBothFamilies) {
  for (const Listener& listener : listeners()) {
    SCOPED_TRACE(listener.name);
    std::shared_ptr<void> keep;
    const auto port = listener.start(0, keep);
    ASSERT_TRUE(port && *port != 0);
    for (bool v6 : {false, true}) {
      RawClient client(*port, v6);
      client.send(get_head("/health", *port));
      EXPECT_TRUE(client.read_all().starts_with(listener.answer_starts)) << (v6 ? "[::1]" : "127.0.0.1");
    }
    EXPECT_TRUE(td::net::own_loopback_name("localhost", *port));
  }
}

// Another account on either family of the wanted port: the listener is not there, its log line
// names the holder, and the other account's listener is never reached through us.
TEST(LoopbackFamilies, APortWhoseEitherFamilyAnotherAccountHoldsIsRefusedNamingTheHolder) {
  if (!td::test::can_switch_user()) TD_REQUIREMENT_MISSING() << "needs root to listen as another account";
  for (const Listener& listener : listeners()) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(fmt::format("{} with another account on {}", listener.name, v6 ? "[::1]" : "127.0.0.1"));
      td::test::OtherAccountListener theirs(kTheirs, 65534, td::test::ListenAt{.v6 = v6});
      ASSERT_NE(theirs.port(), 0);
      std::shared_ptr<void> keep;
      EXPECT_EQ(listener.start(theirs.port(), keep), std::nullopt);
      const std::string line = listener.refusal(theirs.port());
      ASSERT_TRUE(td::test::wait_for_log(line));
      const std::string log = td::test::log_text();
      const std::string rest = log.substr(log.rfind(line));
      EXPECT_NE(rest.substr(0, rest.find('\n')).find("(held by uid 65534"), std::string::npos) << rest;
      EXPECT_FALSE(td::net::own_loopback_name("localhost", theirs.port()));
      EXPECT_FALSE(td::net::own_loopback_name("127.0.0.1", theirs.port()));
    }
  }
}

// The discovery responder passes a candidate whose [::1] another account holds and answers on the
// next one, both families.
TEST(LoopbackFamilies, TheDiscoveryResponderPassesACandidateAnotherAccountHolds) {
  if (!td::test::can_switch_user()) TD_REQUIREMENT_MISSING() << "needs root to listen as another account";
  td::test::OtherAccountListener theirs(kTheirs, 65534, td::test::ListenAt{.v6 = true});
  ASSERT_NE(theirs.port(), 0);
  const std::uint16_t next = td::test::free_port();
  td::control::ControlServerOptions options;
  options.port = 0;
  options.discovery.candidates = {theirs.port(), next};
  options.discovery.read_time = std::chrono::milliseconds(100);
  options.recording_marker = td::test::test_dir() / fmt::format("recording-{}.json", next);
  options.routes = {&td::test::fake_routes};
  td::control::ControlStartOptions start;
  start.server = std::move(options);
  auto server = td::control::start_control_server(nullptr, std::move(start));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ((*server)->wait_discovery(), next);
  EXPECT_TRUE(td::test::wait_for_log(
      fmt::format("[discovery] bind 127.0.0.1:{} failed (bind [::1]:{}: Address already in use (held by uid 65534",
                  theirs.port(), theirs.port())));
  RawClient six(next, true);
  six.send(get_head("/", next));
  EXPECT_TRUE(six.read_all().starts_with("HTTP/1.1 200"));
}

// The sign-in callback's port is the provider's to name: when another account holds either family
// of it, the proxy does not listen, and the user is told who holds it.
TEST(LoopbackFamilies, TheCallbackProxyTellsTheUserWhoHoldsItsPort) {
  if (!td::test::can_switch_user()) TD_REQUIREMENT_MISSING() << "needs root to listen as another account";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "[::1]" : "127.0.0.1");
    td::test::OtherAccountListener theirs(kTheirs, 65534, td::test::ListenAt{.v6 = v6});
    ASSERT_NE(theirs.port(), 0);
    std::mutex mutex;
    std::optional<std::string> told;
    const td::control::OAuthProxy proxy;
    const auto started = proxy.start(theirs.port(), [&](const std::string& message) {
      std::lock_guard lock(mutex);
      told = message;
    });
    EXPECT_EQ(started["ok"], true);
    ASSERT_TRUE(td::test::wait_for_log(fmt::format("[oauth-proxy] Bind :{} failed: ", theirs.port())));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex);
        if (told) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex);
    ASSERT_TRUE(told.has_value());
    EXPECT_NE(told->find(fmt::format("its callback port {} cannot be used", theirs.port())), std::string::npos) << *told;
    EXPECT_NE(told->find("(held by uid 65534"), std::string::npos) << *told;
  }
  // A free port: both families take the browser's callback (a request of a foreign page is
  // answered with the guard's refusal on either).
  const std::uint16_t port = td::test::free_port();
  td::control::OAuthProxyOptions waits;
  waits.accept_wait = std::chrono::seconds(20);
  const td::control::OAuthProxy open(waits);
  open.start(port);
  ASSERT_TRUE(td::test::wait_for_log(fmt::format("[oauth-proxy] Listening on :{} for OAuth callback", port)));
  for (bool v6 : {true, false}) {
    RawClient client(port, v6);
    client.send(fmt::format("GET /callback HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: https://evil.example\r\n\r\n", port));
    EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 403")) << (v6 ? "[::1]" : "127.0.0.1");
  }
}

}  // namespace
