// The loopback pre-flight against real listeners on this computer: any HTTP answer passes,
// nothing listening gives the blocked verdict, and the probe unit is stopped either way.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "net/loopback_test_support.h"
#include "support/loopback_responder.h"
#include "workspace/extension_standin.h"
#include "workspace/network/loopback_probe.h"
#include "workspace/network/scripts.h"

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

// A listener on a port named to it that answers one connection with an empty 200.
class OneAnswer {
 public:
  explicit OneAnswer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) return;
    thread_ = std::thread([this] {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      constexpr std::string_view answer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
      answered_ = true;
    });
  }
  ~OneAnswer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool answered() {
    if (thread_.joinable()) thread_.join();
    return answered_;
  }

 private:
  int fd_;
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

TEST(LoopbackProbe, TheStartCommandReplacesALeftoverUnitAndServesAnEmptyFolder) {
  const std::string command = loopback_probe_start_command(47996);
  // The port is the embedded script's one argument.
  EXPECT_EQ(command, "set -- 47996\n" + std::string(scripts::loopback_probe())) << command;
  const std::string script(scripts::loopback_probe());
  const auto at = [&](std::string_view text) { return script.find(text); };
  // A leftover unit is stopped first; the folder is made afresh before the listener starts, so
  // it holds nothing; systemd-run's own output (its unit, or why it could not start one) is the
  // first line said.
  EXPECT_NE(at("systemctl stop td-loopback-probe 2>/dev/null\n"), std::string::npos) << script;
  EXPECT_LT(at("systemctl stop td-loopback-probe"), at("rm -rf /run/td-loopback-probe; mkdir -m 0755 /run/td-loopback-probe\n"));
  EXPECT_LT(at("mkdir -m 0755 /run/td-loopback-probe"), at("systemd-run"));
  EXPECT_NE(at("systemd-run --unit=td-loopback-probe --collect python3 -m http.server \"$1\" --bind 127.0.0.1 "
               "--directory /run/td-loopback-probe 2>&1 | tr '\\n' ' '; echo\n"),
            std::string::npos)
      << script;
  // It waits until the listener answers inside the machine (15 s at most), or the unit has ended,
  // and says which, with the ended unit's last journal lines.
  EXPECT_NE(at("for i in $(seq 75); do\n  (exec 3<>\"/dev/tcp/127.0.0.1/$1\") 2>/dev/null && { s=listening; break; }\n"),
            std::string::npos)
      << script;
  EXPECT_TRUE(script.ends_with(
      "echo \"$s after $i tries\"\n"
      "if [ $s = exited ]; then journalctl -q -u td-loopback-probe.service -n 3 -o cat --no-pager 2>/dev/null; fi\n"))
      << script;
}

// What the start command says, from a real shell with stand-ins for systemd's tools: a listener
// that answers, a unit that ended, and one that never listens.
TEST(LoopbackProbe, TheStartCommandSaysHowTheWaitEnded) {
  const std::string bin = ::testing::TempDir() + "loopback-probe-tools-" + std::to_string(::getpid());
  std::filesystem::create_directories(bin);
  const auto tool = [&](const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  tool("systemd-run", "echo 'Running as unit: td-loopback-probe.service'");
  tool("journalctl", "echo 'OSError: [Errno 98] Address already in use'");
  tool("mkdir", "exit 0");
  tool("rm", "exit 0");
  tool("seq", "echo 1; echo 2");
  tool("sleep", "exit 0");
  const auto said = [&](const std::string& active, std::uint16_t port) {
    tool("systemctl", "[ \"$1\" = is-active ] && exit " + active + "\nexit 0");
    const std::string script = "PATH=" + bin + ":$PATH; " + loopback_probe_start_command(port);
    std::string out;
    if (FILE* pipe = ::popen(("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'").c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    return out;
  };
  td::test::LoopbackResponder listener(
      [](const std::string&) { return td::test::LoopbackResponder::answer(200, "text/html", ""); });
  EXPECT_EQ(said("0", listener.port()), "Running as unit: td-loopback-probe.service \nlistening after 1 tries\n");
  const std::uint16_t nobody = td::test::free_port();
  EXPECT_EQ(said("3", nobody),
            "Running as unit: td-loopback-probe.service \nexited after 1 tries\nOSError: [Errno 98] Address already in use\n");
  EXPECT_EQ(said("0", nobody), "Running as unit: td-loopback-probe.service \nlate after 2 tries\n");
  std::filesystem::remove_all(bin);
}

// Whether this computer holds a TCP end on 127.0.0.1:`port` in TIME_WAIT (state 06 of /proc/net/tcp).
bool in_time_wait(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state;
    if (fields >> slot >> here >> there >> state && here == local && state == "06") return true;
  }
  return false;
}

// A listener holds its port; so, for a minute, does a closed connection's own end (TIME_WAIT): a
// test suite's loopback traffic leaves thousands of those across the range 47996 lies in, and Python
// could not bind such a port although nothing listened there.
TEST(LoopbackProbe, APortIsFreeUntilASocketHoldsIt) {
  // Both ends are this test's own sockets, so the connection closes when the test says, whatever
  // else keeps the computer busy.
  const base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_FALSE(loopback_port_free(ntohs(address.sin_port)));
  EXPECT_TRUE(loopback_port_free(td::test::free_port()));

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  sockaddr_in own{};
  length = sizeof own;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
  const std::uint16_t own_end = ntohs(own.sin_port);
  // Closed from the client's side first and then from the listener's, the client's end waits out
  // TIME_WAIT here.
  ::close(client);
  char byte = 0;
  ASSERT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);  // the client's close has arrived
  ::shutdown(accepted.get(), SHUT_RDWR);
  ASSERT_TRUE(testing::eventually([&] { return in_time_wait(own_end); }, 20s));
  EXPECT_FALSE(loopback_port_free(own_end));
}

// Python could not bind the port (another program took it after it was found free): the probe
// starts the listener again on another free port and fetches that one.
TEST(LoopbackProbe, APortPythonCouldNotBindIsLeftForAnother) {
  std::vector<std::uint16_t> ports;
  std::optional<OneAnswer> listener;
  LoopbackProbeOptions options;
  options.fetch_limit = 5000ms;
  options.as_root = [&](const std::string& command) -> std::expected<std::string, std::string> {
    std::smatch port;
    if (!std::regex_search(command, port, std::regex("^set -- (\\d+)\n"))) return "stopped";
    ports.push_back(static_cast<std::uint16_t>(std::stoi(port[1])));
    if (ports.size() == 1) return "Running as unit: td-loopback-probe.service\nexited after 1 tries\nOSError: [Errno 98]";
    listener.emplace(ports.back());
    return "Running as unit: td-loopback-probe.service\nlistening after 1 tries";
  };
  const auto result = run_loopback_probe(base::system_clock(), options);
  EXPECT_TRUE(result) << (result ? "" : result.error().dump());
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->answered());
}

TEST(LoopbackProbe, AnyHttpAnswerPassesAndTheProbeIsStopped) {
  for (int status : {200, 404, 500}) {
    td::test::LoopbackResponder listener(
        [status](const std::string&) { return td::test::LoopbackResponder::answer(status, "text/html", "<p>x</p>"); });
    RootRecorder root;
    EXPECT_TRUE(run_loopback_probe(base::system_clock(), root.options(listener.port()))) << status;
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
  const auto result = run_loopback_probe(base::system_clock(), options);
  late.join();
  ::close(fd);
  EXPECT_TRUE(result) << (result ? "" : result.error().dump());
  EXPECT_EQ(root.commands.back(), kStop);
}

TEST(LoopbackProbe, NothingListeningIsBlockedWithTheWholeVerdict) {
  const std::uint16_t port = td::test::free_port();
  RootRecorder root;
  auto result = run_loopback_probe(base::system_clock(), root.options(port));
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
  auto result = run_loopback_probe(base::system_clock(), root.options(silent.port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()["cause"], "unknown_loopback_failure");
  EXPECT_EQ(root.commands.back(), kStop);
}

}  // namespace
}  // namespace td::workspace
