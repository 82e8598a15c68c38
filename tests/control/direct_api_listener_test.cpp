#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/direct_api_listener.h"
#include "net/loopback_test_support.h"

namespace {

namespace asio = boost::asio;
using td::test::body_of;
using td::test::RawClient;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kDirectApiListenerFolder = td::test::test_dir();

struct Relayed {
  std::mutex mutex;
  std::string target;
  std::string body;
  std::string origin;
};

class DirectApi : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = std::make_unique<td::test::TestServer>([this](td::net::Request request)
                                                          -> asio::awaitable<td::net::HandlerResult> {
      auto body = co_await request.read_body();
      {
        std::lock_guard lock(relayed_.mutex);
        relayed_.target = request.target;
        relayed_.body = body.value_or("?");
        relayed_.origin = std::string(request.header("origin").value_or("-"));
      }
      td::net::Response r = td::net::Response::json_text(500, "{\"exit_code\":0, \"stdout\":\"hi\"}");
      co_return r;
    });
    userprofile_ = td::test::test_dir() / fmt::format("profile-{}", control_->port());
    std::filesystem::create_directories(userprofile_);
  }

  std::unique_ptr<td::control::DirectApiListener> start(std::uint16_t port, std::uint16_t control_port) {
    td::control::DirectApiOptions options;
    options.port = port;
    options.control_port = control_port;
    options.userprofile = userprofile_;
    options.version = "1.0.770+test";
    options.relay_timeout = std::chrono::seconds(10);
    options.ports = [] {
      td::base::PortConfig ports;
      ports.proxy = 40001;
      ports.control = 40002;
      return ports;
    };
    auto listener = td::control::DirectApiListener::start(options);
    EXPECT_TRUE(listener.has_value());
    return listener ? std::move(*listener) : nullptr;
  }

  static std::string exchange(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    client.send(request);
    return client.read_all();
  }

  std::unique_ptr<td::test::TestServer> control_;
  Relayed relayed_;
  std::filesystem::path userprofile_;
};

std::string answer(const std::string& status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: content-type\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

TEST_F(DirectApi, FallsBackToAnEphemeralPortAndWritesThePortFile) {
  td::test::PortHolder busy;
  auto listener = start(busy.port(), control_->port());
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->port(), busy.port());
  std::string address = fmt::format("127.0.0.1:{}", listener->port());
  EXPECT_EQ(td::test::read_file(userprofile_ / ".velk" / "td-direct-api-port"), address);
  EXPECT_TRUE(td::test::wait_for_log(fmt::format("[direct-api] :{} unavailable (bind 127.0.0.1:{}: ", busy.port(),
                                                 busy.port())));
  EXPECT_TRUE(td::test::wait_for_log(fmt::format(
      "[direct-api] DEPRECATED shim on http://{}: use the control API's /direct/* routes; this listener is removed "
      "next release (see docs/PORTS-CONSOLIDATION.md)",
      address)));
}

TEST_F(DirectApi, ProbesAndNotFound) {
  auto listener = start(0, control_->port());
  ASSERT_TRUE(listener);
  std::uint16_t p = listener->port();
  EXPECT_EQ(exchange(p, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            answer("200 OK",
                   "{\"control_port\":40002,\"ok\":true,\"proxy_port\":40001,\"service\":\"tessaren-desktop\","
                   "\"transport\":\"direct-http\",\"version\":\"1.0.770+test\"}"));
  auto status = nlohmann::json::parse(body_of(exchange(p, "GET /status HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(status["cli_required"].size(), 18u);
  EXPECT_EQ(status["cli_required"][2], "td_build_native");
  EXPECT_EQ(status["service"], "tessaren-desktop");
  EXPECT_EQ(exchange(p, "OPTIONS /anything HTTP/1.1\r\n\r\n"), answer("204 No Content", ""));

  const std::string not_found = answer("404 Not Found", R"({"endpoints":["/health","/status","/command"],"error":"Not Found"})");
  for (const char* line : {"GET /health?x=1", "GET /health/", "get /health", "HEAD /health", "GET /"}) {
    std::string response = exchange(p, std::string(line) + " HTTP/1.1\r\n\r\n");
    if (std::string_view(line).starts_with("HEAD")) {
      EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found")) << line;
    } else {
      EXPECT_EQ(response, not_found) << line;
    }
  }

  // Only our own pages may read the answers; other origins are refused.
  EXPECT_NE(td::test::lowercase(exchange(p, "GET /health HTTP/1.1\r\nOrigin: tessaren-app://localhost\r\n\r\n"))
                .find("\r\naccess-control-allow-origin: tessaren-app://localhost\r\n"),
            std::string::npos);
  EXPECT_TRUE(exchange(p, "GET /health HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n").starts_with("HTTP/1.1 403"));
}

TEST_F(DirectApi, RelaysCommandsToTheControlApi) {
  auto listener = start(0, control_->port());
  ASSERT_TRUE(listener);
  const std::string command = "{\"command\":\"echo hi\"}";
  std::string response = exchange(listener->port(), fmt::format("POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                "Origin: tessaren-app://localhost\r\n"
                                                                "Content-Length: {}\r\n\r\n{}",
                                                                command.size(), command));
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body_of(response), "{\"exit_code\":0, \"stdout\":\"hi\"}");
  std::lock_guard lock(relayed_.mutex);
  EXPECT_EQ(relayed_.target, "/container-exec");
  EXPECT_EQ(relayed_.body, command);
  EXPECT_EQ(relayed_.origin, "tessaren-app://localhost");
}

TEST_F(DirectApi, AFailedRelayAnswers500) {
  auto listener = start(0, td::test::free_port());
  ASSERT_TRUE(listener);
  std::string response = exchange(listener->port(), "POST /command HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  auto body = nlohmann::json::parse(body_of(response));
  EXPECT_EQ(body["ok"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

}  // namespace
