// The direct API relays to our own control API whatever host name ports.json holds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/direct_api_listener.h"
#include "net/loopback_test_support.h"

namespace {

namespace asio = boost::asio;

// The process's private folder, made before main; named after this file so that the sources
// compiled in one batch do not define it twice.
[[maybe_unused]] const auto& kDirectApiRelayFolder = td::test::test_dir();

// A listener on another loopback address at the same port as our control API: what a relay to
// a host built from "127.0.0.2" would reach. It never answers.
class Decoy {
 public:
  explicit Decoy(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Decoy() { ::close(fd_); }
  bool bound() const { return bound_; }
  bool reached() const {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DirectApiRelay, GoesToOurControlApiWhateverTheSavedHostName) {
  std::mutex mutex;
  int relayed = 0;
  td::test::TestServer control([&](td::net::Request request) -> asio::awaitable<td::net::HandlerResult> {
    (void)co_await request.read_body();
    if (request.target == "/container-exec") {
      std::lock_guard lock(mutex);
      ++relayed;
    }
    co_return td::net::Response::json_text(200, R"({"exit_code":0})");
  });
  Decoy decoy(control.port());
  if (!decoy.bound()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";

  int expected = 0;
  for (const char* hostname : {"127.0.0.2", "example.com", "127.0.0.1\r\nX-Forged: 1", "", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(hostname);
    td::control::DirectApiOptions options;
    options.port = 0;
    options.control_host = hostname;
    options.control_port = control.port();
    options.userprofile = td::test::test_dir() / "profile";
    options.version = "test";
    options.relay_timeout = std::chrono::seconds(3);
    auto listener = td::control::DirectApiListener::start(options);
    ASSERT_TRUE(listener.has_value()) << listener.error();

    td::test::RawClient client((*listener)->port());
    client.send("POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    const std::string response = client.read_all();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_FALSE(decoy.reached());
    std::lock_guard lock(mutex);
    EXPECT_EQ(relayed, ++expected);
  }
  EXPECT_TRUE(td::test::wait_for_log(
      "[direct-api] the saved host name \"127.0.0.2\" is not a loopback name of ours: relaying to 127.0.0.1"));
  EXPECT_TRUE(td::test::wait_for_log(
      "[direct-api] the saved host name \"127.0.0.1\\r\\nX-Forged: 1\" is not a loopback name of ours: relaying to "
      "127.0.0.1"));
}

}  // namespace
