/*
 * Checks the probes that decide whether a port is answered by a live editor, against real sockets
 * on the loopback address. A small listener thread plays the server: it sends fixed bytes, or
 * holds the connection open in silence, so one class covers an HTTP answer, an answer that is not
 * HTTP, and a timeout. The last test puts four probes through one table, first against a listener
 * of the test's own account and then, where the test may switch users, against one of another
 * account.
 */
#include "support/free_port.h"
#include "core/workspace/exec/code_server_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/workspace/exec/code_server_liveness.h"
#include "net/loopback_test_support.h"
#include "net/other_account_listener.h"
#include "workspace/services/service_signature.h"
#include "workspace/test_runner.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a free port that answers each connection with `reply` (nothing: it
// accepts and keeps silent until closed).
class Listener {
 public:
  explicit Listener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one at bind; getsockname
    // below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting the socket down makes accept fail; a connection that still slips in after the
        // stop is closed unanswered.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        // The request is read before the answer goes out: closing a TCP socket with unread bytes
        // resets the connection, and the client could lose the reply.
        [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
        // Without MSG_NOSIGNAL, a probe that has already hung up would raise SIGPIPE and end the
        // whole test process.
        if (!reply_.empty()) [[maybe_unused]] auto w = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (reply_.empty()) {
          while (!stop_) std::this_thread::sleep_for(5ms);
        }
        ::close(c);
      }
    });
  }
  ~Listener() {
    // Set first, because a thread in the silent wait looks only at this flag; the join then keeps
    // the thread from outliving the members it reads.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Nothing listens there: a connection is refused.
uint16_t closed_port() { return testing_support::free_port(); }

TEST(CodeServerProbe, AnyHttpAnswerCounts) {
  Listener ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(code_server_http_alive_on(ok.port()));
  // An error status is still an answer: alive means that HTTP is spoken on the port, not that the
  // request succeeded.
  Listener unavailable("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(code_server_http_alive_on(unavailable.port()));
}

TEST(CodeServerProbe, RefusedSilentOrNotHttpIsNotAlive) {
  EXPECT_FALSE(code_server_http_alive_on(closed_port()));
  Listener silent("");
  // The silent listener never replies, so this probe lasts until its limit; a short one keeps the
  // test quick.
  EXPECT_FALSE(code_server_http_alive_on(silent.port(), 200ms));
  Listener garbage("SSH-2.0-OpenSSH\r\n");
  EXPECT_FALSE(code_server_http_alive_on(garbage.port()));
}

TEST(CodeServerProbe, LoopbackPortAccepts) {
  // Connecting is enough here, so a listener that never sends a byte still counts as accepting.
  Listener open("");
  EXPECT_TRUE(loopback_port_accepts(open.port(), 2s));
  EXPECT_FALSE(loopback_port_accepts(closed_port(), 2s));
}

// Every probe of the editor's port believes only a listener of the desktop user's or the
// workspace's: another account's that answers like code-server is not alive, gets none of the
// probes' bytes, and the signature check names it.
TEST(CodeServerProbe, AnotherAccountsListenerIsNoEditorToAnyProbe) {
  // The body is what the signature check below looks for, so this one reply satisfies all four
  // probes.
  const std::string alive = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nalive";
  struct Probe {
    const char* name;
    std::function<bool(uint16_t port)> believed;
  };
  // The probes differ in result type and limit; each is wrapped into a plain yes or no for the
  // loops below.
  const std::vector<Probe> probes = {
      {"code_server_http_alive_on", [](uint16_t p) { return code_server_http_alive_on(p); }},
      {"code_server_http_liveness_on",
       [](uint16_t p) { return code_server_http_liveness_on(p, 2s) == HttpLiveness::alive; }},
      {"loopback_port_accepts", [](uint16_t p) { return loopback_port_accepts(p, 2s); }},
      {"assert_service_signature",
       [](uint16_t p) { return assert_service_signature(testing::skipping_waits(), "code-server", p, "/healthz", {"alive"}).has_value(); }},
  };
  // The control: the same bytes are believed from our own account, so a refusal further down comes
  // from who listens, not from the reply. It runs before the skip, hence also without root.
  Listener ours(alive);
  for (const Probe& probe : probes) EXPECT_TRUE(probe.believed(ours.port())) << probe.name << " of our listener";

  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  td::test::OtherAccountListener theirs(alive);
  ASSERT_NE(theirs.port(), 0);
  for (const Probe& probe : probes) {
    EXPECT_FALSE(probe.believed(theirs.port())) << probe.name;
    EXPECT_EQ(theirs.next_connection(), 0) << probe.name << ": one connection, and not a byte on it";
  }
  // The loop kept only a yes or no, so the check is repeated here for its error text.
  const auto named = assert_service_signature(testing::skipping_waits(), "code-server", theirs.port(), "/healthz", {"alive"});
  EXPECT_EQ(theirs.next_connection(), 0);
  ASSERT_FALSE(named);
  // The holder's pid is not known in advance, so the message is matched in two pieces around it.
  EXPECT_NE(named.error().find(fmt::format("code-server: port {} is held by pid ", theirs.port())), std::string::npos)
      << named.error();
  EXPECT_NE(named.error().find("uid 65534: not the expected code-server service"), std::string::npos) << named.error();
}

}  // namespace
}  // namespace td::workspace
