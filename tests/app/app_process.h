#pragma once

// Starting the application (the test runner program) as a real child process with a private
// HOME, XDG folders, configuration and log, the browsers of its own folder only and the tests'
// spawn guard, and watching its log.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/temp_dir.h"
#include "support/free_port.h"
#include "support/spawn_guard.h"

namespace td::testing_support {

// One user's world: home, XDG folders, the configuration with its own ports, the log file, and the
// computer's browsers: none but those a test puts in browsers().
class AppHome {
 public:
  AppHome() {
    for (const char* sub : {"home", "config/tessaren-desktop", "data", "run", "browsers"}) {
      std::filesystem::create_directories(root() / sub);
    }
    ::chmod((root() / "run").c_str(), 0700);
    ::chmod((root() / "config/tessaren-desktop").c_str(), 0700);
    std::ofstream(root() / "config/tessaren-desktop/ports.json")
        << fmt::format(R"({{"code_server": {}, "proxy": {}, "control": {}, "cdp": {}, "hostname": "127.0.0.1"}})",
                       free_port(), free_port(), free_port(), free_port());
    // Telemetry of a test run never reaches the real fleet: its endpoint is a loopback port
    // nothing listens on.
    std::ofstream(root() / "config/tessaren-desktop/fleet-url.txt") << fmt::format("https://127.0.0.1:{}", free_port());
    // The program's own update loop stays off, and a check asked for reaches nothing.
    std::ofstream(root() / "config/tessaren-desktop/updater-mode") << "off";
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path log() const { return root() / "td.log"; }
  std::filesystem::path config() const { return root() / "config/tessaren-desktop"; }
  // The only browser programs the program finds, with its default-handler query (xdg-settings)
  // and its URL openers (xdg-open, gio): empty unless a test puts stand-ins here.
  std::filesystem::path browsers() const { return root() / "browsers"; }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"HOME", (root() / "home").string()},
        {"XDG_CONFIG_HOME", (root() / "config").string()},
        {"XDG_DATA_HOME", (root() / "data").string()},
        {"XDG_RUNTIME_DIR", (root() / "run").string()},
        {"APPDATA", (root() / "config").string()},
        {"LOCALAPPDATA", (root() / "data").string()},
        {"TD_LOG_PATH", log().string()},
        {"TD_TEST_HEARTBEAT_MS", "100"},
        {"TD_TEST_LAUNCH_URL_DELAY_MS", "100"},
        // A fresh home would start a real set-up run 5 s after launch; the tests of the launch-time
        // resume ask for it themselves.
        {"TD_TEST_LAUNCH_RESUME_MS", "3600000"},
        // System care's checks run this computer's package tools (apt-get update as root); the
        // tests of system care run them against stand-ins of their own.
        {"TD_TEST_SYSTEM_CARE_START_MS", "3600000"},
        // The host preparation would run this computer's package tools as root (sudo -n succeeds
        // for root): its launch flow waits an hour and no preparation runs at all.
        {"TD_TEST_HOST_SETUP_MS", "3600000"},
        {"TD_TEST_HOST_SETUP", "check-only"},
        // The launch-time tasks ask the workspace helper about the machine; on a host where the
        // machine tests installed it, that would reach the machine those tests hold. A test that
        // wants a helper names its own.
        {"TESSAREN_WSL_HELPER", "/bin/false"},
        // code-server's socket has one fixed place on this computer, where the machine another test
        // booted answers: the program's front relays to a socket of its own home instead, which
        // nothing serves. A test of the real editor names the real one.
        {"TD_TEST_CODE_SERVER_SOCKET", (root() / "run/code-server.sock").string()},
        {"GIO_USE_NETWORK_MONITOR", "netlink"},
        // No test reaches the real release service: a check goes to a closed loopback port. A
        // test of the updater names its own stand-in.
        {"TD_VERSION_JSON_URL", "https://127.0.0.1:9/version.json"},
        // None of this computer's browsers is found, asked or started: the program sees those of
        // browsers() only.
        {"TD_TEST_BROWSERS", browsers().string()},
    };
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "TMPDIR"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    // A host browser or URL opener it would start anyway is kept from starting and fails the test.
    for (auto& [name, value] : td::test::spawn_guard_environment()) env[name] = value;
    return env;
  }

  // Every line of the log.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Waits until the log holds `needle` at least `times` times (the limit only guards a hang).
  bool wait_for(std::string_view needle, size_t times = 1, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  }

 private:
  TempDir dir_;
};

// A running application in a process group of its own; ended with the group when dropped.
class AppProcess {
 public:
  AppProcess(const AppHome& home, std::vector<std::string> args,
             std::map<std::string, std::string> extra_env = {}, std::string program = TD_APP_RUNNER) {
    auto env = home.environment();
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string output = (home.root() / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~AppProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit status (128 + signal when a signal ended it), or nullopt when it is still running
  // after the limit (a hang guard).
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        ::kill(-pid_, SIGKILL);  // anything the application left behind in its group
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace td::testing_support
