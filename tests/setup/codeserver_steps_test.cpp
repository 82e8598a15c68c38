// wait-codeserver against real loopback listeners (none, one that appears late, one that is not
// code-server) with a scripted signature check, and os-baseline with a scripted workspace.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/port_config.h"
#include "workspace/test_runner.h"
#include "base/slot.h"
#include "paced_clock.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/setup_steps.h"
#include "setup/steps/scripts.h"
#include "setup_fixture.h"
#include "support/free_port.h"
#include "support/loopback_responder.h"
#include "net/loopback_test_support.h"
#include "net/other_account_listener.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/service_signature.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::SetupTest;
using Lines = std::vector<std::string>;

// The piece after the last newline is pushed too, even when it is empty: "a\nb" gives two lines,
// "a\n" gives "a" and an empty line, and an empty text gives one empty line. Comparing a whole
// result with a list of lines therefore also checks that it has no trailing newline.
Lines split(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// A loopback listener on a port chosen by the test (accepts are left to the kernel's backlog).
class Listener {
 public:
  // A failed bind or listen does not throw; it leaves bound() false. A test that depends on the
  // port has to check bound() itself, or it would go on with nothing listening there.
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The && keeps listen from running on a socket whose bind failed, so bound_ is true only when
    // both succeeded and connections can really be accepted.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 64) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

using testing_support::free_port;

class CodeServerSteps : public SetupTest {
 protected:
  // The runtime ports outlive the fixture, so they are put back to the defaults here. Otherwise
  // the next test in the same process would inherit the port this one chose.
  ~CodeServerSteps() override {
    base::set_runtime_ports(base::PortConfig::defaults());
  }

  // Changes the code-server port alone and keeps the other current ports. It has to run before
  // wait_codeserver for the step to poll the test's listener.
  void use_port(std::uint16_t port) {
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = port;
    base::set_runtime_ports(ports);
  }
  std::string header(std::uint16_t port) const {
    return fmt::format("Waiting for code-server on TCP 127.0.0.1:{} (timeout 120s)...", port);
  }

  // Looked up at each call, so a test can replace it although steps_ was built earlier. Call
  // numbers start at 1, and this default passes every call.
  std::function<std::expected<void, std::string>(int call)> signature_ = [](int) {
    return std::expected<void, std::string>();
  };
  std::vector<std::uint16_t> signature_ports_;
  std::function<void(int pauses)> on_pause_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::expected<std::string, std::string> dexec_answer_ = "present\n";
  Lines commands_;
  // The signature check the steps are handed: each call's port, answered by signature_.
  workspace::ServiceSignature signature_check() {
    return {.check = [this](const std::string&, std::uint16_t port, const std::string&,
                            const std::vector<std::string>&) -> std::expected<void, std::string> {
      // The port is stored before the size is read, which makes the first call number 1. Clearing
      // signature_ports_ starts the numbering again.
      signature_ports_.push_back(port);
      return signature_(static_cast<int>(signature_ports_.size()));
    }};
  }
  // Every poll's pause passes at once, is counted and may change the world.
  testing::PacedClock clock_{[this](std::chrono::milliseconds wait) {
    // Stored before on_pause_ runs, so the hook sees 1 during the first pause and whatever it
    // changes is in place for the next poll.
    pauses_.push_back(wait);
    if (on_pause_) on_pause_(static_cast<int>(pauses_.size()));
  }};
  // The steps' workspace commands, recorded and answered with dexec_answer_.
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    // Reads dexec_answer_ when the command runs, not when exec() is called, so one steps_ object
    // can meet a different answer on each run.
    e.dexec = [this](const std::string& command) {
      commands_.push_back(command);
      return dexec_answer_;
    };
    return e;
  }
  // Declared last because its initialiser uses clock_, exec() and signature_check(), whose
  // callbacks reach the members above through this. Twelve polls with 2 s pauses make 24 s of
  // counted time, although the printed text still speaks of 120 s.
  SetupSteps steps_{{.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = exec(), .services = {.waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .signature = signature_check()}},
                    {.bring_up = {.codeserver_polls = 12}}};
};

TEST_F(CodeServerSteps, NothingListeningEndsAfterTheLastPollWithTheNeverAcceptedLine) {
  const std::uint16_t port = free_port();
  use_port(port);
  const StepResult result = wait_codeserver(steps_, app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(split(result.error()), (Lines{header(port), "  … still waiting, 10s / 120s", "  … still waiting, 20s / 120s",
                                          "  ✗ code-server never accepted within 120s"}));
  // The last poll is followed by a pause as well: 12 pauses of 2 s are 24 s, which is why progress
  // lines appear for 10 s and 20 s but none for 30 s.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(12, 2000ms));
  // The signature is not asked for until a TCP connection has been accepted.
  EXPECT_TRUE(signature_ports_.empty());
  // One progress event for each line of the result: the header, two waiting lines and the final
  // failure.
  EXPECT_EQ(emitted("install-step-progress").size(), 4u);
}

TEST_F(CodeServerSteps, AListenerThatIsNotCodeServerIsNamedByItsReasonNeverAccepted) {
  td::test::LoopbackResponder other([](const std::string&) { return std::nullopt; });
  use_port(other.port());
  // Calls 1 to 3 give one reason and calls 4 to 12 another. The expected text has each reason
  // once, so a repeated reason is not printed again. Call 4 comes after three pauses, at 6 s,
  // hence its place before the 10 s line.
  signature_ = [](int call) -> std::expected<void, std::string> {
    if (call <= 3) return std::unexpected("port held by python3 (pid 42), not code-server");
    return std::unexpected("/healthz answered 404 without alive or expired");
  };
  const StepResult result = wait_codeserver(steps_, app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(split(result.error()),
            (Lines{header(other.port()), "  ✓ code-server accepted TCP after 0s",
                   "  … port held by python3 (pid 42), not code-server",
                   "  … /healthz answered 404 without alive or expired", "  … still waiting, 10s / 120s",
                   "  … still waiting, 20s / 120s",
                   "  ✗ code-server did not pass the signature check within 120s; last reason: /healthz answered 404 "
                   "without alive or expired"}));
  // Every one of the 12 polls reached the signature check, while the line about TCP being accepted
  // was printed only once.
  EXPECT_EQ(signature_ports_, std::vector<std::uint16_t>(12, other.port()));
}

TEST_F(CodeServerSteps, CodeServerComingUpLateIsAcceptedAfterItsSignature) {
  const std::uint16_t port = free_port();
  use_port(port);
  std::optional<Listener> listener;
  // The port opens during the third pause, at 3 x 2 s = 6 s. The fourth poll connects but fails
  // its signature, a fourth pause follows, and the fifth poll passes, which gives the four pauses
  // checked at the end.
  on_pause_ = [&](int pauses) {
    if (pauses == 3) listener.emplace(port);
  };
  signature_ = [](int call) -> std::expected<void, std::string> {
    if (call == 1) return std::unexpected("code-server is starting: /healthz did not answer");
    return {};
  };
  const StepResult result = wait_codeserver(steps_, app_);
  // If another program had taken the port in the meantime, the late listener would not be bound
  // and the rest of the test would mean nothing.
  ASSERT_TRUE(listener && listener->bound());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(split(*result), (Lines{header(port), "  ✓ code-server accepted TCP after 6s",
                                   "  … code-server is starting: /healthz did not answer",
                                   "  ✓ signature check: the listener is code-server (/healthz)"}));
  EXPECT_EQ(pauses_.size(), 4u);
}

// Another account's program on either loopback family of the editor's port, even on [::1] beside
// a listener that passes the signature: every "localhost" page would reach it, so the step halts
// at once (no retry cures it) on the held-port screen, naming the holder.
TEST_F(CodeServerSteps, AnotherAccountOnEitherFamilyHaltsAtOnceNamingTheHolder) {
  if (!td::test::can_switch_user()) GTEST_SKIP() << "needs root to listen as another account";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "their [::1] beside ours" : "their 127.0.0.1");
    td::test::OtherAccountListener theirs("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nalive", 65534,
                                          td::test::ListenAt{.v6 = v6});
    ASSERT_NE(theirs.port(), 0);
    std::optional<Listener> ours;
    if (v6) {
      ours.emplace(theirs.port());
      ASSERT_TRUE(ours->bound());
    }
    use_port(theirs.port());
    // Both rounds share one fixture, so the counts of the first must go before the second is
    // judged.
    signature_ports_.clear();
    pauses_.clear();
    // In the [::1] round the signature passes, so the halt can only come from noticing the other
    // account's listener, not from a failed signature.
    signature_ = [v6](int) -> std::expected<void, std::string> {
      if (v6) return {};
      return std::unexpected("code-server: port held by another account's program");
    };
    const StepResult result = wait_codeserver(steps_, app_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), StepFailure::Code::held_port);
    const Lines lines = split(result.error());
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    // The pid differs from run to run, so the line is matched in two parts, before and after it.
    EXPECT_TRUE(last.starts_with(fmt::format("  ✗ port-held-windows: Port {} is held by pid ", theirs.port()))) << last;
    EXPECT_NE(last.find("uid 65534, another account's program: Tessaren's editor cannot use it. Stop that program, "
                        "then run setup again."),
              std::string::npos)
        << last;
    EXPECT_EQ(signature_ports_.size(), 1u) << "no second poll";
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(CodeServerSteps, OsBaselineReportsWhatItFoundAndNeverFails) {
  struct Case {
    std::expected<std::string, std::string> answer;
    const char* word;
  };
  // The answer's surrounding spaces and newline are dropped before it is reported, and a command
  // that could not run is reported as "unknown" instead of failing the step.
  const Case cases[] = {
      {"present\n", "present"},
      {"  missing \n", "missing"},
      {std::unexpected("Velk-Workspace is not running"), "unknown"},
  };
  for (const Case& c : cases) {
    dexec_answer_ = c.answer;
    const StepResult result = os_baseline(steps_, app_);
    ASSERT_TRUE(result) << c.word;
    EXPECT_EQ(split(*result), (Lines{"Checking the OS baseline the toolchain needs...",
                                     std::string("  xz-utils (packages that unpack .tar.xz runtimes need it): ") + c.word}));
  }
  // One workspace command for each case, so a failed command is not tried again.
  ASSERT_EQ(commands_.size(), 3u);
  EXPECT_EQ(commands_[0], os_baseline_script());
  EXPECT_EQ(commands_[0], kOsBaselineCommand);
}

}  // namespace
}  // namespace td::setup
