/*
 * Checks the start, exit, restart, HTTP post and deep-link functions one by one inside the test
 * process, without starting the application. Files go to a temporary directory, reached through
 * redirected environment variables where the function under test picks its own path, and the shell
 * is replaced by one that records its calls. Time comes from a test clock, from plain second
 * counts or from shortened delays. Several tests are sequences in which each call depends on the
 * file the previous one left behind, so their steps cannot be reordered. The HTTP tests talk to a
 * small socket server defined here, which runs on its own thread.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/lifecycle/deep_links.h"
#include "app/lifecycle/exit_handling.h"
#include "app/lifecycle/panic_hook.h"
#include "app/lifecycle/post_json.h"
#include "app/lifecycle/process_state.h"
#include "app/lifecycle/start_facts.h"
#include "base/process_stores.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "core/diagnostics/diagnostics.h"
#include "shell/app_config.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_telemetry.h"

namespace td::app {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

using testing_support::read_text;

// Replaces what the file held, since an ofstream truncates by default. The stream is a temporary,
// so the text is flushed and the file closed before the function returns.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The first element is the program path and is left out, so a list with only that gives `[]`. With
// eight arguments after `p`, `7` and `8` are dropped without any sign of it in the text.
TEST(StartFacts, InstanceArgumentsListTheFirstSixQuoted) {
  EXPECT_EQ(format_instance_args({"/bin/velk-tessaren"}), "[]");
  EXPECT_EQ(format_instance_args({"/bin/velk-tessaren", "--show"}), R"(["--show"])");
  EXPECT_EQ(format_instance_args({"p", "a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
  EXPECT_EQ(format_instance_args({"p", "1", "2", "3", "4", "5", "6", "7", "8"}),
            R"(["1", "2", "3", "4", "5", "6"])");
}

// The key must start its line apart from white space; the value is compared without regard to
// case, and a trailing comment or carriage return does not disturb it. The third row shows that
// neither a section header nor a final newline is needed.
TEST(StartFacts, WslconfigMirroredLines) {
  const struct {
    const char* text;
    bool mirrored;
  } cases[] = {
      {"[wsl2]\nnetworkingMode=mirrored\n", true},
      {"[wsl2]\r\n  networkingMode = Mirrored  # yes\r\n", true},
      {"networking\xC2\xA0Mode=mirrored", true},  // a no-break space is white space too
      {"# networkingMode=mirrored\n", false},
      {"networkingMode=nat\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wslconfig_mirrored(c.text), c.mirrored) << c.text;
}

// Only the version and the plus sign are fixed; what follows differs from build to build and is
// left open.
TEST(StartFacts, BuildLabelNamesVersionAndCommit) {
  const std::string label = build_label();
  EXPECT_TRUE(label.starts_with(std::string(shell::app_config().version) + "+")) << label;
}

TEST(StartFacts, IdentityPublisherGivesUpAfterSixtyFailedAttempts) {
  // Both values are written from the publisher's thread and read by the test's, hence atomics.
  std::atomic<int> attempts{0};
  std::atomic<bool> off_the_run_time{true};
  // Each attempt reports failure by returning false, so the publisher has to run through all its
  // retries.
  base::ScopedInstall<diagnostics::RuntimeIdentity> failing(
      diagnostics::runtime_identity(), diagnostics::RuntimeIdentity{[&](const std::string& version) {
        // The attempt blocks on its requests: never on a thread of the run time.
        if (base::task_executor().running_in_this_thread()) off_the_run_time = false;
        EXPECT_FALSE(version.empty());
        ++attempts;
        return false;
      }});
  Timing timing;
  // One millisecond between attempts keeps sixty of them short.
  timing.identity_retry = std::chrono::milliseconds(1);
  start_identity_publisher(timing);
  // The callback refers to locals of this test, so the publisher must have finished before they
  // are read and before they go out of scope.
  ASSERT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
  // Exactly sixty: the waiting above would also end after fewer attempts, so the number is checked
  // by itself.
  EXPECT_EQ(attempts.load(), 60);
  EXPECT_TRUE(off_the_run_time.load());
}

// An exception gives its `what()` text and a thrown string gives itself; any other type, such as
// the int 42, gets the fixed placeholder.
TEST(PanicHook, MessagesOfPanicPayloads) {
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("text"))), "text");
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "<non-string panic payload>");
  EXPECT_EQ(current_thread_name(), "<unnamed>");  // the test's main thread was never marked
  // The name belongs to the thread that sets it. A separate thread is used so that the main thread
  // stays unnamed, and it is joined at once so that its expectation runs within this test.
  std::thread([] {
    set_thread_name("worker-x");
    EXPECT_EQ(current_thread_name(), "worker-x");
  }).join();
}

TEST(WatchdogRestart, StampAllowsOneRestartPerTenMinutes) {
  TempDir dir;
  const auto stamp = dir.path() / "watchdog-restart.txt";
  // Times are in seconds. A missing stamp allows the restart, and the call writes its own time as
  // the new stamp.
  EXPECT_TRUE(watchdog_restart_allowed(stamp, 1'000'000));  // missing
  EXPECT_EQ(read_text(stamp), "1000000");
  // 1,000,300 - 1,000,000 = 300 s, less than 600. A refused call must leave the stamp alone,
  // otherwise repeated requests would keep pushing the end of the waiting time away.
  EXPECT_FALSE(watchdog_restart_allowed(stamp, 1'000'300));  // 5 minutes later
  EXPECT_EQ(read_text(stamp), "1000000");
  // Exactly 600 s later is allowed again: the limit itself is no longer inside the waiting time.
  EXPECT_TRUE(watchdog_restart_allowed(stamp, 1'000'600));
  for (const char* content : {"", "soon", "12ab", "-5", "+", "+-5"}) {
    // Written anew on every pass, because an allowed call leaves its own stamp in the file.
    write(stamp, content);
    EXPECT_TRUE(watchdog_restart_allowed(stamp, 700)) << content;
  }
  write(stamp, "100\n");
  // The trailing newline is ignored and the stamp reads as 100: 699 - 100 = 599 is one second
  // short, while 700 - 100 = 600 below is enough.
  EXPECT_FALSE(watchdog_restart_allowed(stamp, 699));
  // A sign in front of the number still reads as that number.
  write(stamp, "  +100\n");
  EXPECT_FALSE(watchdog_restart_allowed(stamp, 699));
  EXPECT_TRUE(watchdog_restart_allowed(stamp, 700));
}

TEST(WatchdogRestart, RestartsThroughTheShellAndRefusesASecondOne) {
  TempDir dir;
  // Puts the stamp file under the temporary directory, so each run of the test begins without one.
  ScopedEnv appdata("APPDATA", dir.path().string());
  auto shell = std::make_shared<shell::RecordingAppShell>();
  // The test never moves this clock between the two calls, so the second falls within the ten
  // minutes of the first.
  test::TestClock clock;
  watchdog_restart(shell, "control API stopped answering", clock);
  EXPECT_EQ(shell->calls_of("restart").size(), 1u);
  EXPECT_TRUE(base::is_relaunching());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tessaren-desktop/watchdog-restart.txt"));
  watchdog_restart(shell, "reverse proxy would not rebind", clock);
  // Still one call: a different reason does not open a new allowance, as the stamp is shared by
  // all reasons.
  EXPECT_EQ(shell->calls_of("restart").size(), 1u);
}

// Two files carry the state. `run-started` tells that some run came before, `clean-shutdown` that
// it ended well; a run is unclean when the first exists without the second. Each
// check_clean_shutdown() stands for one start of the program and also prepares the state for the
// next.
TEST(ExitHandling, MarkerWrittenAtExitAndConsumedAtTheNextSetUp) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  const test::TestClock clock;
  const auto marker = dir.path() / "tessaren-desktop/clean-shutdown";
  // A fresh home: no run came before, so none ended badly.
  check_clean_shutdown();
  EXPECT_FALSE(prev_run_unclean());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tessaren-desktop/run-started"));
  // That start left no clean-shutdown marker: it ended badly.
  check_clean_shutdown();
  EXPECT_TRUE(prev_run_unclean());
  // A request to exit is not yet an exit, so it must not write the marker; only the exit event
  // does.
  handle_run_event({shell::RunEventKind::exit_requested, 0}, clock, test::test_telemetry());
  EXPECT_FALSE(std::filesystem::exists(marker));
  handle_run_event({shell::RunEventKind::exit, 0}, clock, test::test_telemetry());
  EXPECT_EQ(read_text(marker), "1");
  check_clean_shutdown();
  EXPECT_FALSE(prev_run_unclean());
  // Removing the marker at the check is what makes the next start, without an exit event in
  // between, count as unclean again.
  EXPECT_FALSE(std::filesystem::exists(marker));
  check_clean_shutdown();
  EXPECT_TRUE(prev_run_unclean());
}

// A one-request HTTP server on a free loopback port.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) {
    // Close-on-exec keeps the socket out of child processes, which could otherwise hold the port
    // open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zero initialisation, so bind() lets the system pick a free one;
    // getsockname() then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket listens and the port is known. Connections made before
    // accept() runs wait in the listen queue.
    thread_ = std::thread([this, response = std::move(response)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // This is how an unused server ends: the destructor's shutdown() makes the waiting accept()
      // fail.
      if (client < 0) return;
      char buffer[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line and the
      // announced body are there. Answering earlier could close the connection while the client is
      // still sending.
      for (;;) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<size_t>(n));
        const size_t head = request_.find("\r\n\r\n");
        // The 4 skips the blank line's `\r\n\r\n`. For the body `{"a":1}` the request is complete
        // 7 bytes after that.
        if (head != std::string::npos && request_.size() >= head + 4 + body_length()) break;
      }
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread never uses a number that the system
    // may already have given to another file.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The server thread appends without a lock, so read this only after the answer has arrived; by
  // then the thread has stopped appending.
  const std::string& request() const { return request_; }

 private:
  size_t body_length() const {
    const size_t at = request_.find("Content-Length: ");
    // 16 is the length of `Content-Length: `; the number ends at the carriage return, where stoul
    // stops. Without the header the body counts as empty and the blank line ends the request.
    return at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(PostJson, AnswersTheBodyWhateverTheStatus) {
  std::string answer;
  std::string request;
  {
    // Status 500 with a body: the function must hand back `oops!` as a success, because only a
    // failed exchange counts as an error.
    OneShotServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\noops!");
    auto result = post_json_blocking(fmt::format("http://127.0.0.1:{}/x", server.port()), R"({"a":1})");
    ASSERT_TRUE(result) << result.error();
    answer = *result;
    // Copied out because the server, which owns the text, is gone after this block.
    request = server.request();
  }
  EXPECT_EQ(answer, "oops!");
  EXPECT_TRUE(request.starts_with("POST /x HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}")) << request;
}

TEST(PostJson, UnreachableServerIsAnErrorText) {
  uint16_t port = 0;
  { port = OneShotServer("").port(); }  // closed again: nothing listens there now
  auto result = post_json_blocking(fmt::format("http://127.0.0.1:{}/", port), "{}", std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST(DeepLinks, SecondStartSendsItsLinkAndFocusesTheMainWindow) {
  auto app = std::make_shared<shell::RecordingAppShell>();
  shell::DeepLinks links(shell::app_config().deep_link_schemes);
  // The handler gets a list of links and sends one event for each, so a start with an ordinary
  // option, which yields no link, sends nothing.
  links.on_new_url([app](const nlohmann::json& urls) {
    for (const auto& url : urls) app->emit("tessaren-deep-link", {{"url", url}});
  });
  on_second_start(app, links, {{"/bin/velk-tessaren", "tessaren://open/x"}, "/"}, test::test_telemetry());
  EXPECT_TRUE(app->calls_of("focus").empty());  // no window yet
  ASSERT_EQ(app->calls_of("emit").size(), 1u);
  EXPECT_EQ(app->calls_of("emit")[0].payload, (nlohmann::json{{"url", "tessaren://open/x"}}));

  app->add_window("td");
  on_second_start(app, links, {{"/bin/velk-tessaren", "--show"}, "/"}, test::test_telemetry());
  ASSERT_EQ(app->calls_of("focus").size(), 1u);
  EXPECT_EQ(app->calls_of("focus")[0].label, "td");
  EXPECT_EQ(app->calls_of("emit").size(), 1u);  // --show is no link
}

TEST(DeepLinks, SetUpRegistersForwardsAndReplaysTheLaunchLink) {
  TempDir dir;
  // Registering a scheme writes into the user's data and config directories; both are redirected
  // so that the real ones stay untouched.
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  auto app = std::make_shared<shell::RecordingAppShell>();
  shell::DeepLinks links(shell::app_config().deep_link_schemes);
  // Must come before setup_deep_links(), which reads the launch arguments to find the cold link.
  links.set_launch_args({"/bin/velk-tessaren", "tessaren://cold/start"});
  Timing timing;
  timing.launch_url_delay = std::chrono::milliseconds(20);
  setup_deep_links(app, links, timing);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/applications/dev.velk.tessaren-handler.desktop"));

  // This link goes out straight away while the cold one still waits for its 20 ms, hence the order
  // expected below. The test installs no handler itself, so the event also proves that the set-up
  // did.
  links.handle_cli({"/bin/velk-tessaren", "tessaren://warm"});
  // The cold link comes from a task after the delay.
  for (int i = 0; i < 500 && app->calls_of("emit").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto emits = app->calls_of("emit");
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].payload, (nlohmann::json{{"url", "tessaren://warm"}}));
  EXPECT_EQ(emits[1].payload, (nlohmann::json{{"cold", true}, {"url", "tessaren://cold/start"}}));
  // Compares the text as well, since that is what a page receives: keys sorted, no spaces.
  EXPECT_EQ(emits[1].payload.dump(), R"({"cold":true,"url":"tessaren://cold/start"})");
}

}  // namespace
}  // namespace td::app
