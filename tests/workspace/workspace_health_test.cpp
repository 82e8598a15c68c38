// The canonical workspace health record: its verdict rows, its key order, the stopped answer, and
// the probes against the fake helper and a steered editor health page.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/host_shim.h"
#include "base/port_config.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/fake_tools.h"
#include "workspace/runtime/workspace_health.h"
#include "workspace/test_runner.h"
#include "net/loopback_listen.h"

namespace td::workspace {
namespace {

using testing::WorkspaceEnv;

// Feeds hand-made facts straight to the record builder, with no probe involved, then pins the
// exact keys of the full record and the exact text of the stopped one.
TEST(WorkspaceHealthRecord, TheFirstRowThatHoldsGivesTheVerdict) {
  struct Row {
    HealthFacts facts;
    std::string narrative_start;
    bool healthy;
  };
  // The rows run in order of precedence, and the early ones set later facts to true on purpose:
  // the first has a registered machine and a reachable host, yet the silent helper still decides.
  // The healthy row leaves code_server_alive false, so a listening port is enough. It also uses
  // port 7390 to show that the narrative takes the port from the facts, while the next row shows
  // the default 7380.
  const Row rows[] = {
      {{.wsl_answering = false, .distro_registered = true, .host_reachable = true}, "The workspace helper is not answering", false},
      {{.wsl_answering = true, .distro_registered = false, .host_reachable = true}, "Workspace machine 'Velk-Workspace' is NOT present", false},
      {{.wsl_answering = true, .distro_registered = true, .code_server_listening = true, .host_reachable = true, .editor_front = true, .code_server_port = 7390},
       "Workspace healthy: code-server is serving on :7390 and reachable from the Linux host, the VS Code pane will load. "
       "(in-workspace proc_alive=false, listening_probe=true)",
       true},
      {{.wsl_answering = true, .distro_registered = true, .code_server_alive = true}, "code-server is alive inside 'Velk-Workspace' but the Linux host CANNOT reach 127.0.0.1:7380", false},
      {{.wsl_answering = true, .distro_registered = true}, "Workspace machine 'Velk-Workspace' is present but code-server is DOWN", false},
  };
  for (const auto& row : rows) {
    const auto record = health_record(row.facts);
    EXPECT_TRUE(record["narrative"].get<std::string>().starts_with(row.narrative_start)) << record.dump();
    // A null _next goes with the healthy verdict alone; the other rows must offer a next step.
    EXPECT_EQ(record["_next"].is_null(), row.healthy) << record.dump();
    // Only while the program's front holds the editor port: whoever else answers there is no editor.
    EXPECT_EQ(record["editor_will_load"], row.facts.host_reachable && row.facts.editor_front);
    EXPECT_EQ(record["editor_front"], row.facts.editor_front);
    // Here ok stays true even for unhealthy verdicts, unlike the stopped record below, whose ok is
    // false.
    EXPECT_EQ(record["ok"], true);
  }
  // Default facts are enough for this check, since the full set of keys must be present whatever
  // the verdict. The expected list is in ascending order, which is also the order of iteration.
  const auto record = health_record({});
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"_next", "code_server_alive_in_distro", "code_server_listening_in_distro",
                                            "code_server_port", "distro", "distro_registered", "distro_running",
                                            "editor_front", "editor_will_load", "host_reachable", "narrative", "ok", "runtime",
                                            "wsl_answering"}));
  // Compared as serialized text, so an added key, a changed order or a reworded narrative fails
  // here. This record has fewer keys than the full one and adds user_stopped.
  EXPECT_EQ(stopped_health_record().dump(),
            R"({"code_server_alive_in_distro":false,"distro":"Velk-Workspace","distro_running":false,"editor_will_load":false,"narrative":"Workspace is stopped by the user. Start it from the Velk menu (or POST /container-start).","ok":false,"user_stopped":true})");
}

// An editor health page answering with a fixed status.
class HealthPage {
 public:
  explicit HealthPage(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which makes the kernel pick a free one;
    // getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listening socket and the status. It serves one
    // client at a time and ends when accept4 fails, which is how the destructor stops it.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char buffer[2048];
        (void)::recv(client, buffer, sizeof buffer, 0);
        // An empty body with an explicit length and Connection: close lets the client finish
        // without waiting for more data.
        const std::string answer = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_);
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept4, join waits for the loop to leave, and
  // close comes last so that the descriptor number cannot be reused while the thread might still
  // call accept4 on it.
  ~HealthPage() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int status_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(WorkspaceHealthProbes, StoppedByTheUserAsksNothing) {
  WorkspaceEnv env;
  set_user_stopped(true);
  // The flag alone must produce the answer: both call logs are checked to be empty afterwards. It
  // is taken back right after the call because it is state that outlives this test's objects.
  const auto record = workspace_health_blocking(testing::new_test_runner(base::system_clock()));
  set_user_stopped(false);
  EXPECT_EQ(record, stopped_health_record());
  EXPECT_TRUE(env.helper_calls().empty());
  EXPECT_TRUE(env.machinectl_calls().empty());
}

TEST(WorkspaceHealthProbes, TheHelpersListingAndTheHealthPageDecide) {
  struct Case {
    std::string listing;
    int page_status;
    bool registered, running, will_load;
    bool healthy;
  };
  // The listing and the page vary independently. A 302 counts as reachable just as a 200 does,
  // while a 404 does not. In the last two rows the editor would load although no machine is
  // registered, so the record is still unhealthy.
  const Case cases[] = {
      {"  NAME            STATE    VERSION\n* Velk-Workspace  Running  2\n", 200, true, true, true, true},
      {"  NAME            STATE    VERSION\n* Velk-Workspace  Stopped  2\n", 404, true, false, false, false},
      {"  NAME            STATE    VERSION\n", 200, false, false, true, false},
      {"", 302, false, false, true, false},  // a refused sudo: an answer with an empty listing
  };
  for (const auto& c : cases) {
    WorkspaceEnv env;
    // Declared before the two guards that use its port, so it is destroyed after them.
    HealthPage page(c.page_status);
    // The page stands in for the program's front, which holds the editor port's names.
    const net::HeldLoopbackPort front(page.port(), false);
    const testing::ScopedCodeServerPort editor(page.port());
    // Quoting keeps the newlines, the leading spaces and the star of the listing intact through
    // the shell, and printf with %s adds nothing of its own.
    env.respond("printf '%s' " + base::shell_quote(c.listing));
    const auto record = workspace_health_blocking(testing::new_test_runner(base::system_clock()));
    EXPECT_EQ(record["wsl_answering"], true) << record.dump();
    EXPECT_EQ(record["distro_registered"], c.registered) << record.dump();
    EXPECT_EQ(record["distro_running"], c.running) << record.dump();
    EXPECT_EQ(record["editor_will_load"], c.will_load) << record.dump();
    EXPECT_EQ(record["_next"].is_null(), c.healthy) << record.dump();
    EXPECT_EQ(record["code_server_port"], page.port());
  }
}

TEST(WorkspaceHealthProbes, AHelperThatHangsIsNotAnswering) {
  WorkspaceEnv env;
  // If the probe waited for the helper to finish, it would get an empty listing, which the test
  // above counts as an answer. A false wsl_answering therefore shows that it gave up earlier.
  env.respond("sleep 30");
  const auto record = workspace_health_blocking(testing::new_test_runner(base::system_clock()));
  EXPECT_EQ(record["wsl_answering"], false);
  EXPECT_TRUE(record["narrative"].get<std::string>().starts_with("The workspace helper is not answering"));
}

}  // namespace
}  // namespace td::workspace
