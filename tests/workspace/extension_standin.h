#pragma once

// The stand-in editor extension (tests/standins/editor-extension) run on a loopback port, and a
// fixture that points the extension client at stand-ins, a private configuration folder and the
// fake root helper.
//
// The extension client sends nothing to a listener that is not a process of the workspace
// machine, so the tests have a machine of their own: TestMachine, a process in a mount namespace
// of its own recorded as the machine's leader where the client looks for it. Stand-ins run inside
// it (as an unprivileged user when the tests run as root, never as root on the host), on ports
// the tests name, and run commands only for the token of this run, which the client presents.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/free_port.h"
#include "base/child_process.h"
#include "base/port_config.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/fake_tools.h"
#include "workspace/test_runner.h"
#include "core/workspace/exec/machine_leader.h"

namespace td::workspace::testing {

using namespace std::chrono_literals;

// A loopback port nothing listens on.
inline uint16_t free_port() { return testing_support::free_port(); }

// Whether something listens on the loopback port (binding it is refused).
inline bool port_held(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

// Polls until the condition holds or 10 s have passed (a safety net, not a measured wait).
template <class Fn>
bool eventually(Fn fn, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fn();
}

// Field 22 of /proc/<pid>/stat: how the machine layer records a leader.
inline std::string process_start_time(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return field;
  }
  return {};
}

// The tests' workspace machine (see the top of this file). One per test process, started on first
// use; a test hands its peers (the machine's leader records and the run's token) to the extension
// client's settings it installs.
class TestMachine {
 public:
  static TestMachine& shared() {
    static TestMachine machine;
    return machine;
  }

  pid_t leader() const { return holder_ ? holder_->pid() : 0; }
  const std::string& token() const { return token_; }
  const std::string& failure() const { return failure_; }
  // Whom the client trusts and what it shows them: the machine's processes and the run's token
  // (the program's own when the machine could not start).
  std::shared_ptr<const ExtensionPeers> peers() const {
    return peers_ ? peers_ : std::make_shared<const ExtensionPeers>();
  }
  // The user the stand-ins run as: nobody when the tests run as root, else the tests' own.
  uid_t user() const { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

  // The words that run a program inside the machine, as its user.
  std::vector<std::string> inside() const {
    const std::string pid = std::to_string(leader());
    if (::geteuid() == 0) {
      return {"nsenter", "--target", pid, "--mount", "--", "setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups", "--"};
    }
    return {"nsenter", "--target", pid, "--user", "--mount", "--preserve-credentials", "--"};
  }
  // Folders the machine's user reads and writes: owned by it, and reachable through the test's
  // own temporary folders.
  void hand_over(const fs::path& dir) const {
    if (::geteuid() != 0) return;
    std::error_code ec;
    for (fs::path at = dir; !at.empty() && at != fs::temp_directory_path() && at != at.root_path();
         at = at.parent_path()) {
      struct stat st{};
      if (::stat(at.c_str(), &st) == 0 && st.st_uid == 0 && at != dir) ::chmod(at.c_str(), (st.st_mode & 07777) | 0111);
    }
    (void)::chown(dir.c_str(), 65534, 65534);
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
      (void)::lchown(entry.path().c_str(), 65534, 65534);
    }
  }

 private:
  TestMachine() {
    char records[] = "/tmp/td-test-machine.XXXXXX";
    if (::mkdtemp(records) == nullptr) {
      failure_ = "mkdtemp failed";
      return;
    }
    records_ = records;
    fs::create_directories(records_ / "machined");
    fs::create_directories(records_ / "nspawn");
    std::vector<std::string> argv = ::geteuid() == 0
                                        ? std::vector<std::string>{"unshare", "--mount", "--propagation", "private"}
                                        : std::vector<std::string>{"unshare", "--user", "--map-root-user", "--mount"};
    // It lives as long as this test process: a test process that dies leaves no machine behind
    // (nor the descriptors it inherited, such as a lock the test run holds).
    argv.insert(argv.end(), {"sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.5; done", "sh",
                             std::to_string(::getpid())});
    base::ChildLaunch launch{.argv = argv};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    auto child = base::Child::spawn(launch);
    if (!child) {
      failure_ = "unshare: " + child.error();
      return;
    }
    holder_ = std::make_unique<base::Child>(std::move(*child));
    std::error_code ec;
    const auto own_ns = fs::read_symlink("/proc/self/ns/mnt", ec);
    const fs::path ns = "/proc/" + std::to_string(holder_->pid()) + "/ns/mnt";
    if (!eventually([&] { return read_file("/proc/" + std::to_string(holder_->pid()) + "/comm") == "sh\n" &&
                                 fs::read_symlink(ns, ec) != own_ns; })) {
      failure_ = "no mount namespace of its own (needs root or user namespaces)";
      return;
    }
    write_file(records_ / "nspawn/Velk-Workspace.leader",
               std::to_string(holder_->pid()) + " " + process_start_time(holder_->pid()) + "\n");
    std::random_device random;
    token_ = fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
    peers_ = std::make_shared<const ExtensionPeers>(ExtensionPeers::Boundaries{
        .records = {.machine = "Velk-Workspace", .machined = records_ / "machined", .helper = records_ / "nspawn"},
        .token = token_});
  }
  ~TestMachine() {
    holder_.reset();
    std::error_code ec;
    if (!records_.empty()) fs::remove_all(records_, ec);
  }

  fs::path records_;
  std::unique_ptr<base::Child> holder_;
  std::string token_;
  std::string failure_;
  std::shared_ptr<const ExtensionPeers> peers_;
};

// Where a stand-in runs: inside the tests' machine, or on the host beside it (a listener the
// client must refuse), as the tests' own user or as another one.
enum class StandInPlace { machine, host, host_other_user };

struct StandInOptions {
  uint16_t port = 0;  // 0: any free port
  StandInPlace place = StandInPlace::machine;
  std::optional<std::string> started_at{};  // none: the stand-in's own start time; "none": omitted
  bool detached = false;
  bool no_exec = false;
  bool no_stats = false;
  std::string extension_name = "velk-vscode";
};

class StandIn {
 public:
  explicit StandIn(const fs::path& dir, StandInOptions options = {}) : dir_(dir) {
    fs::create_directories(dir_ / "home");
    fs::remove(dir_ / "ready");
    const TestMachine& machine = TestMachine::shared();
    if (options.place == StandInPlace::machine && !machine.failure().empty()) {
      throw std::runtime_error("the tests' workspace machine: " + machine.failure());
    }
    std::vector<std::string> argv;
    if (options.place == StandInPlace::machine) argv = machine.inside();
    if (options.place == StandInPlace::host_other_user) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    if (options.place != StandInPlace::host) machine.hand_over(dir_);
    // The system's interpreter: a per-user one (pyenv's, say) may not be readable by the machine's user.
    argv.insert(argv.end(), {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                                  std::string(TD_SOURCE_DIR) + "/tests/standins/editor-extension/velk_vscode_standin.py",
                                  "--port",
                                  std::to_string(options.port),
                                  "--ready-file",
                                  (dir_ / "ready").string(),
                                  "--log",
                                  log_path().string(),
                                  "--home",
                                  home().string(),
                                  "--extension-name",
                                  options.extension_name,
                                  "--token",
                                  machine.token()});
    if (options.started_at) argv.insert(argv.end(), {"--started-at", *options.started_at});
    if (options.detached) argv.push_back("--detached");
    if (options.no_exec) argv.push_back("--no-exec");
    if (options.no_stats) argv.push_back("--no-stats");
    base::ChildLaunch launch{.argv = argv};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = 1000ms;
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("stand-in: " + child.error());
    child_ = std::make_unique<base::Child>(std::move(*child));
    // A loaded machine can take long to start python; the limit only guards a hang.
    bool ended = false;
    if (!eventually([&] { return !read_file(dir_ / "ready").empty() || (ended = child_->wait_exit(0ms).has_value()); },
                    90s) ||
        ended) {
      throw std::runtime_error(ended ? "stand-in ended before it listened" : "stand-in not ready");
    }
    port_ = static_cast<uint16_t>(std::stoi(read_file(dir_ / "ready")));
  }

  uint16_t port() const { return port_; }
  fs::path home() const { return dir_ / "home"; }
  fs::path log_path() const { return dir_ / "requests.jsonl"; }
  fs::path port_file() const { return home() / ".local/share/velk-vscode/port.json"; }

  // Every request so far, as recorded.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines(read_file(log_path()))) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<nlohmann::json> requests_to(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // Changes how one route answers (see the stand-in's description); {} restores it.
  void behave(const std::string& path, nlohmann::json how = nlohmann::json::object()) {
    how["path"] = path;
    ExtensionExchange x{.method = "POST", .port = port_, .path = "/__standin/behave", .json_body = how.dump(),
                        .total_limit = 5000ms};
    auto answer = extension_exchange(*TestMachine::shared().peers(), x);
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
  }

  void stop() { child_.reset(); }

 private:
  fs::path dir_;
  std::unique_ptr<base::Child> child_;
  uint16_t port_ = 0;
};

// A private configuration folder, the fake root helper, fresh client state and short waits.
// A listener inside the tests' machine that pipes every connection to a port of this test process:
// the client then reaches an in-process fake through a listener the machine holds, as it reaches
// the real extension.
class MachineRelay {
 public:
  MachineRelay(const fs::path& dir, uint16_t port, uint16_t target) {
    const TestMachine& machine = TestMachine::shared();
    if (!machine.failure().empty()) throw std::runtime_error("the tests' workspace machine: " + machine.failure());
    fs::create_directories(dir);
    fs::remove(dir / "ready");
    machine.hand_over(dir);
    std::vector<std::string> argv = machine.inside();
    argv.insert(argv.end(), {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                             std::string(TD_SOURCE_DIR) + "/tests/standins/loopback-relay/relay.py", "--port",
                             std::to_string(port), "--target", std::to_string(target), "--ready-file",
                             (dir / "ready").string()});
    base::ChildLaunch launch{.argv = argv};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("relay: " + child.error());
    child_ = std::make_unique<base::Child>(std::move(*child));
    bool ended = false;
    if (!eventually([&] { return !read_file(dir / "ready").empty() || (ended = child_->wait_exit(0ms).has_value()); },
                    90s) ||
        ended) {
      throw std::runtime_error(ended ? "relay ended before it listened" : "relay not ready");
    }
  }

 private:
  std::unique_ptr<base::Child> child_;
};

class ExtensionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_exec_gates();
    // The exec functions the tests call run on the program's runner: a fresh process's notes.
    program_runner().forget_notes();
    reset_extension_client();
    settings_ = ExtensionSettings{};
    settings_.peers = TestMachine::shared().peers();
    base::PortConfig ports;
    ports.code_server = free_port();  // closed: no start-up wait
    base::set_runtime_ports(ports);
    // Nor does code-server's socket answer: its one fixed place may hold a machine another test
    // booted. A test of a running code-server names a socket of its own.
    no_code_server_.emplace("TD_TEST_CODE_SERVER_SOCKET", (env_.root() / "code-server.sock").string());
    settings_.candidates = {free_port(), free_port(), free_port()};
    settings_.port_files = {env_.root() / "port.json"};
    settings_.probe_limit = 3000ms;  // generous: stand-ins answer slowly on a loaded machine
    settings_.port_file_budget = 1000ms;
    settings_.route_wait_interval = 50ms;
    settings_.route_wait_min = 300ms;
    settings_.route_wait_max = 1000ms;
    settings_.exec_head_grace = 3000ms;
    settings_.command_direct_limit = 2000ms;
    settings_.command_fallback_limit = 8000ms;
    settings_.direct_exec_limit = 5000ms;
    settings_.stream_stall_limit = 5000ms;
    settings_.stream_grace = 500ms;
    apply();
  }
  void TearDown() override {
    wait_for_stand_downs();
    standins_.clear();
    reset_extension_client();
    reset_exec_gates();
    program_runner().forget_notes();
    base::set_runtime_ports(base::PortConfig::defaults());
    no_code_server_.reset();
  }

  void apply() { extension_settings().install(settings_); }

  // A stand-in on candidate n (0-based). A candidate is a port that was free when it was picked;
  // another process of this computer may take it before the stand-in binds it, and then the
  // candidate is picked again.
  StandIn& start_on(size_t n, StandInOptions options = {}) {
    for (int attempt = 1;; ++attempt) {
      options.port = settings_.candidates.at(n);
      try {
        return start(options);
      } catch (const std::runtime_error&) {
        if (attempt == 3 || !port_held(options.port)) throw;
        settings_.candidates.at(n) = free_port();
        apply();
      }
    }
  }
  StandIn& start(StandInOptions options = {}) {
    auto dir = env_.root() / ("standin-" + std::to_string(standins_.size()));
    standins_.push_back(std::make_unique<StandIn>(dir, std::move(options)));
    return *standins_.back();
  }

  std::optional<ScopedEnv> no_code_server_;
  WorkspaceEnv env_;
  ExtensionSettings settings_;
  std::vector<std::unique_ptr<StandIn>> standins_;
};

}  // namespace td::workspace::testing
