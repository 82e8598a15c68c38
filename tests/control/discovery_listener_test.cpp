#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/discovery_listener.h"
#include "net/loopback_test_support.h"

namespace {

using td::test::body_of;
using td::test::RawClient;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kDiscoveryListenerFolder = td::test::test_dir();

TEST(DiscoveryListener, AnswersEveryRequestWithThePortSet) {
  td::control::DiscoveryListenerOptions options;
  options.port = 0;
  options.ports = [] {
    td::base::PortConfig ports;
    ports.control = 51234;
    return ports;
  };
  auto listener = td::control::DiscoveryListener::start(options);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  std::uint16_t port = (*listener)->port();
  EXPECT_TRUE(td::test::wait_for_log(fmt::format("[discover] Discovery server on http://127.0.0.1:{}/discover", port)));

  const std::string body =
      "{\"_hint\":\"If 'resolved' is true for a port, the default was unavailable and a new port was picked. Query "
      "this endpoint each session, ports may change.\",\"cdp\":47085,\"code_server\":7380,\"control\":51234,"
      "\"control_port\":51234,\"control_url\":\"http://127.0.0.1:51234\",\"defaults\":{\"cdp\":47085,"
      "\"code_server\":7380,\"control\":47084,\"proxy\":47083},\"hostname\":\"127.0.0.1\",\"ok\":true,\"proxy\":"
      "47083,\"resolved\":{\"cdp\":false,\"control\":true,\"proxy\":false},\"service\":\"tessaren-desktop-"
      "discovery\"}";
  const std::string expected = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  for (const std::string& request : {std::string("GET /discover HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                    std::string("OPTIONS /discover HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                                    std::string("POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")}) {
    RawClient client(port);
    client.send(request);
    EXPECT_EQ(client.read_all(), expected) << request;
  }
  RawClient closed(port);
  closed.shutdown_send();
  EXPECT_EQ(closed.read_all(), expected);

  RawClient page(port);
  page.send("GET /discover HTTP/1.1\r\nOrigin: tessaren-app://localhost\r\n\r\n");
  // The server applies the origin rule (header names are case-insensitive).
  EXPECT_NE(td::test::lowercase(page.read_all()).find("\r\naccess-control-allow-origin: tessaren-app://localhost\r\n"),
            std::string::npos);

  RawClient foreign(port);
  foreign.send("GET /discover HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n");
  EXPECT_TRUE(foreign.read_all().starts_with("HTTP/1.1 403"));
}

TEST(DiscoveryListener, ABusyPortIsLoggedOnce) {
  td::test::PortHolder busy;
  td::control::DiscoveryListenerOptions options;
  options.port = busy.port();
  auto listener = td::control::DiscoveryListener::start(options);
  ASSERT_FALSE(listener.has_value());
  EXPECT_TRUE(td::test::wait_for_log(
      fmt::format("[discover] Failed to bind :{}: bind 127.0.0.1:{}: ", busy.port(), busy.port())));
}

}  // namespace
