#include "workspace/runtime/deep_verify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/port_config.h"
#include "core/workspace/exec/code_server_probe.h"
#include "workspace/code_server_socket_standin.h"
#include "support/test_clock.h"
#include "services_surroundings.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;

// A loopback listener on a free port; closed, the port refuses.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The machine, code-server and the port the verification reaches, as stand-ins for as long as
// the fake lives; the repairs' own commands go to the fake root helper.
class Fake {
 public:
  Fake() {
    testing::reset_workspace_state();
    runner_ = &testing::quiet_own_runner();
    waits_ = &testing::skipping_waits();
    install_answer("echo YES");
  }
  ~Fake() {
    testing::reset_workspace_state();
    base::set_runtime_ports(ports_before_);
  }

  void services(uint16_t port, std::expected<bool, std::string> registered, bool binary, bool listening,
                std::expected<bool, std::string> alive) {
    base::PortConfig ports = ports_before_;
    ports.code_server = port;
    base::set_runtime_ports(ports);
    registered_ = registered;
    binary_ = binary;
    listening_ = listening;
    alive_ = alive;
  }
  // The verification with these stand-ins; its pauses pass at once on the test's clock.
  std::expected<void, BootFailure> verify(const BootLineSink& line) {
    DeepVerify verify(
        {
            .registered = [this] { return registered_; },
            .exec_in_distro = [this](const Args& args, std::stop_token) -> ExecResult {
              commands.push_back(args.at(2));
              if (args.at(2).starts_with("command -v")) return binary_ ? "YES\n" : "NO\n";
              if (args.at(2) == listen_check_command(resolved_code_server_port())) return listening_ ? " YES " : "NO";
              return "";
            },
            .alive = [this] { return alive_; },
            .clock = clock_,
            .waits = *waits_,
            .runner = *runner_,
        },
        {.connect_limit = 500ms});
    return verify.verify_and_repair(line);
  }
  // The machine's answer (bash) when the install asks whether code-server is there.
  void install_answer(const std::string& answer) {
    helper_.respond(std::string(testing::kRulePrelude) + std::string(testing::kNotedServiceRules) +
                    "if on 'command -v code-server'; then note install; " + answer + "; exit 0; fi\n");
  }
  size_t noted(const std::string& what) const {
    const auto notes = testing::service_notes(helper_);
    return static_cast<size_t>(std::count(notes.begin(), notes.end(), what));
  }
  // Code-server's starts and the install's checks.
  size_t starts() const { return noted("start_code_server"); }
  size_t installs() const { return noted("install"); }

  std::vector<std::string> commands;

 private:
  // code-server behind the front, on its socket.
  testing::CodeServerSocketStandIn code_server_;
  base::PortConfig ports_before_ = base::get_runtime_ports();
  std::expected<bool, std::string> registered_ = true;
  bool binary_ = true;
  bool listening_ = true;
  std::expected<bool, std::string> alive_ = true;
  test::TestClock clock_;
  // The services' waits the repairs pause on: over at once.
  const ServiceWaits* waits_ = nullptr;
  // The fake's own runner, handed to the verification: made once the workspace state is reset.
  ManagementRunner* runner_ = nullptr;
  testing::WorkspaceEnv helper_;
};

TEST(DeepVerify, ListeningFromTheStartPassesInOneRound) {
  Listener l;
  Fake f;
  std::string out;
  f.services(l.port(), true, true, true, true);
  auto r = f.verify([&](const std::string& s) { out += s + "\n"; });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(count_of(out, "  ✓ code-server"), 4u);  // three checks and the host probe
  EXPECT_EQ(out.find("not reachable"), std::string::npos);
  EXPECT_EQ(f.commands.size(), 2u);
  EXPECT_EQ(count_of(out, "✗"), 0u);
  EXPECT_EQ(out.find("REPAIR"), std::string::npos);
  EXPECT_EQ(out.find("not reachable"), std::string::npos);
  EXPECT_TRUE(out.ends_with("✓ Workspace verified end-to-end. Step is genuinely complete.\n"));
  EXPECT_EQ(f.starts(), 0u);
}

TEST(DeepVerify, FailedAliveQueryRestartsAndAPortThatNeverAcceptsFails) {
  Listener l;
  const uint16_t port = l.port();
  l.close();
  Fake f;
  std::string out;
  f.services(port, true, true, true, std::unexpected("no answer"));
  auto r = f.verify([&](const std::string& s) { out += s + "\n"; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("never became reachable on host 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(r.error().code, BootFailureCode::code_server_unreachable);
  EXPECT_EQ(count_of(out, "  ✗ code-server process running in the workspace machine"), 3u);
  EXPECT_EQ(count_of(out, "    … not reachable yet ("), 12u);
  for (int i : {1, 3, 6, 9}) EXPECT_EQ(count_of(out, "    … not reachable yet (" + std::to_string(i) + "/10), waiting…"), 3u);
  EXPECT_EQ(count_of(out, "(10/10)"), 0u);
  EXPECT_EQ(std::count(f.commands.begin(), f.commands.end(), "pkill -f 'code-server' 2>/dev/null || true"), 2);
  EXPECT_TRUE(out.ends_with("  ✗ host 127.0.0.1:" + std::to_string(port) + " still unreachable after round 3.\n")) << out;
  EXPECT_EQ(count_of(out, "forcing a clean code-server restart"), 2u);
  EXPECT_EQ(f.starts(), 5u);  // a (re)start each round, a forced one after rounds 1 and 2
}

TEST(DeepVerify, UnregisteredMachineStops) {
  Fake f;
  std::string out;
  f.services(1, false, true, true, true);
  auto r = f.verify([&](const std::string& s) { out += s + "\n"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Velk-Workspace machine not registered after setup");
  EXPECT_EQ(r.error().code, BootFailureCode::failed);
  EXPECT_NE(out.find("  ✗ workspace machine 'Velk-Workspace' is NOT registered, cannot continue.\n"), std::string::npos);
  EXPECT_TRUE(f.commands.empty());
}

// A registration query that got no answer says nothing about the machine: the editor itself is
// checked, and a reachable editor is a verified workspace.
TEST(DeepVerify, UnansweredRegistrationQueryIsNotNotRegistered) {
  Listener l;
  Fake f;
  std::string out;
  f.services(l.port(), std::unexpected("helper timed out"), true, true, true);
  auto r = f.verify([&](const std::string& s) { out += s + "\n"; });
  ASSERT_TRUE(r) << r.error().text << "\n" << out;
  EXPECT_EQ(out.find("NOT registered"), std::string::npos) << out;
  EXPECT_NE(out.find("  ⚠ could not confirm that workspace machine 'Velk-Workspace' is registered (helper timed out)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(f.commands.empty());
}

TEST(DeepVerify, RunningButNotListeningIsRestartedInTheFirstRound) {
  Listener l;
  Fake f;
  std::string out;
  f.services(l.port(), true, true, false, true);
  auto r = f.verify([&](const std::string& s) { out += s + "\n"; });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(out.find("  ✓ code-server process running in the workspace machine\n"
                     "  ✗ code-server LISTENING on :" + std::to_string(l.port()) + " inside the workspace machine\n"
                     "    → REPAIR: (re)starting code-server on the correct bind-addr...\n"
                     "    ✓ code-server (re)started\n"
                     "  … probing host 127.0.0.1:" + std::to_string(l.port()) + " (TCP)…\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(f.starts(), 1u);
  EXPECT_EQ(count_of(out, "verification round"), 1u);
}

TEST(DeepVerify, MissingBinaryIsInstalled) {
  Listener l;
  Fake f;
  f.services(l.port(), true, false, true, true);
  // The install's own look finds something it cannot read, so it installs nothing.
  f.install_answer("echo maybe");
  std::string out;
  ASSERT_TRUE(f.verify([&](const std::string& line) { out += line + "\n"; }));
  EXPECT_EQ(f.installs(), 1u);
  EXPECT_NE(out.find("  ✗ code-server binary present in the workspace machine\n"
                     "    → REPAIR: installing code-server inside the workspace machine...\n"
                     "    ✗ install failed: could not tell whether code-server is installed (answer: \"maybe\"); not "
                     "reinstalling\n"),
            std::string::npos)
      << out;
}

// code-server listens on its socket, whatever the editor port: the check asks the kernel's table of
// listening Unix sockets for that path.
TEST(DeepVerify, ListenCheckAsksForCodeServersSocket) {
  EXPECT_EQ(listen_check_command(8080), listen_check_command(80));
  EXPECT_NE(listen_check_command(8080).find("/run/velk-editor/code-server/code-server.sock"), std::string::npos);
  EXPECT_NE(listen_check_command(8080).find("/proc/net/unix"), std::string::npos);
}

}  // namespace
}  // namespace td::workspace
