// The loopback pre-flight against real listeners on this computer: any HTTP answer passes,
// nothing listening gives the blocked verdict, and the probe unit is stopped either way.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/loopback_test_support.h"
#include "support/loopback_responder.h"
#include "workspace/network/loopback_probe.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStop = "systemctl stop td-loopback-probe 2>/dev/null; echo stopped";

struct RootRecorder {
  std::vector<std::string> commands;
  LoopbackProbeOptions options(std::uint16_t port) {
    LoopbackProbeOptions o;
    o.port = port;
    o.fetch_limit = 1000ms;
    o.as_root = [this](const std::string& command) -> std::expected<std::string, std::string> {
      commands.push_back(command);
      // A stopped workspace refuses both commands; the fetch alone decides.
      return std::unexpected("workspace stopped by user, start it before running workspace commands");
    };
    return o;
  }
};

TEST(LoopbackProbe, TheStartCommandReplacesALeftoverUnitAndServesAnEmptyFolder) {
  const std::string command = loopback_probe_start_command(47996);
  EXPECT_TRUE(command.starts_with("systemctl stop td-loopback-probe 2>/dev/null; ")) << command;
  EXPECT_NE(command.find("systemd-run --unit=td-loopback-probe --collect python3 -m http.server 47996 --bind "
                         "127.0.0.1 --directory /run/td-loopback-probe >/dev/null 2>&1; "),
            std::string::npos)
      << command;
  // The folder is made afresh before the listener starts, so it holds nothing.
  EXPECT_LT(command.find("rm -rf /run/td-loopback-probe; mkdir -m 0755 /run/td-loopback-probe; "),
            command.find("systemd-run"));
  // It says "up" once the listener answers inside the machine, or after 15 s without one.
  EXPECT_TRUE(command.ends_with("; for i in $(seq 75); do (exec 3<>/dev/tcp/127.0.0.1/47996) 2>/dev/null && break; "
                                "sleep 0.2; done; echo up"))
      << command;
}

TEST(LoopbackProbe, AnyHttpAnswerPassesAndTheProbeIsStopped) {
  for (int status : {200, 404, 500}) {
    td::test::LoopbackResponder listener(
        [status](const std::string&) { return td::test::LoopbackResponder::answer(status, "text/html", "<p>x</p>"); });
    RootRecorder root;
    EXPECT_TRUE(run_loopback_probe(root.options(listener.port()))) << status;
    EXPECT_EQ(root.commands, (std::vector<std::string>{loopback_probe_start_command(listener.port()), kStop}));
  }
}

// A busy workspace's Python binds after the start's one-second pause: until then the fetch is
// refused, and the probe must not call that a broken loopback while its limit lasts.
TEST(LoopbackProbe, AListenerThatBindsLateWithinTheLimitStillPasses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Bound but not listening: connections are refused until the thread below listens.
  std::thread late([fd] {
    std::this_thread::sleep_for(600ms);
    if (::listen(fd, 4) != 0) return;
    // A probe that gave up at the refusal never comes back: wait out its limit, not forever.
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10000) != 1) return;
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) return;
    constexpr std::string_view answer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)::write(client, answer.data(), answer.size());
    ::close(client);
  });
  RootRecorder root;
  // Well past the listen: the 1 s of the other cases left too little on a loaded two-core machine.
  auto options = root.options(ntohs(address.sin_port));
  options.fetch_limit = 10s;
  const auto result = run_loopback_probe(options);
  late.join();
  ::close(fd);
  EXPECT_TRUE(result) << (result ? "" : result.error().dump());
  EXPECT_EQ(root.commands.back(), kStop);
}

TEST(LoopbackProbe, NothingListeningIsBlockedWithTheWholeVerdict) {
  const std::uint16_t port = td::test::free_port();
  RootRecorder root;
  auto result = run_loopback_probe(root.options(port));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (json{{"loopback_blocked", true},
                  {"cause", "unknown_loopback_failure"},
                  {"message",
                   "This computer cannot reach the workspace's localhost port, so the AI sign-in callback cannot land. "
                   "Restart the workspace from the Velk menu and retry, or sign in with the copy/paste code method."},
                  {"_hints",
                   {{"for_ai",
                     "Do NOT open the authorize URL while loopback_blocked is true: the user would click Authorize "
                     "and see success while nothing lands. Restart the workspace (POST /container-restart) and "
                     "retry."}}}}));
  EXPECT_EQ(root.commands, (std::vector<std::string>{loopback_probe_start_command(port), kStop}));
}

TEST(LoopbackProbe, AListenerThatNeverAnswersIsBlockedAtTheLimit) {
  // Takes the connection and says nothing: the fetch gives up at its limit.
  td::test::LoopbackResponder silent([](const std::string&) -> std::optional<std::string> {
    std::this_thread::sleep_for(1500ms);
    return std::nullopt;
  });
  RootRecorder root;
  auto result = run_loopback_probe(root.options(silent.port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()["cause"], "unknown_loopback_failure");
  EXPECT_EQ(root.commands.back(), kStop);
}

}  // namespace
}  // namespace td::workspace
