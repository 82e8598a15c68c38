#pragma once

// Runs the real velk-tessaren in a private home, and stands in for a desktop shell.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawn_guard.h"
#include "test_support.h"

namespace td::entry::testing {

struct AppResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `program` with exactly `env`; standard output and error go to the given files.
inline pid_t spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
                   const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, c_strings(argv).data(), c_strings(env).data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "could not start " << program;
  return rc == 0 ? pid : -1;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private home for one run of the program: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a fresh
// folder, no display variables and none of the variables the program sets itself.
class AppHome {
 public:
  AppHome() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(data());
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config() const { return dir_ / "config"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path config_dir() const { return config() / "tessaren-desktop"; }
  std::filesystem::path log_file() const { return config_dir() / "tessaren-desktop.log"; }
  std::filesystem::path ports_file() const { return config_dir() / "ports.json"; }
  const TempDir& dir() const { return dir_; }

  AppResult run(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", config().string()},
        {"XDG_DATA_HOME", data().string()},
        {"TMPDIR", dir_.path().string()},
        {"LANG", "C.UTF-8"},
        // No host preparation from a test run (it would run the package tools as root).
        {"TD_TEST_HOST_SETUP_MS", "3600000"},
        {"TD_TEST_HOST_SETUP", "check-only"},
        // The browsers of an empty folder only, and the tests' spawn guard.
        {"TD_TEST_BROWSERS", (dir_ / "browsers").string()},
    };
    for (auto& [name, value] : td::test::spawn_guard_environment()) env[name] = value;
    for (auto& [name, value] : extra_env) env[name] = value;
    std::vector<std::string> env_list;
    for (auto& [name, value] : env) env_list.push_back(name + "=" + value);
    args.insert(args.begin(), TD_APP_BINARY);

    const auto out_file = dir_ / "stdout.txt";
    const auto err_file = dir_ / "stderr.txt";
    const pid_t pid = spawn(TD_APP_BINARY, args, env_list, out_file, err_file);
    AppResult result;
    if (pid < 0) return result;
    result.status = wait_status(pid);
    result.out = read_file(out_file);
    result.err = read_file(err_file);
    return result;
  }

 private:
  TempDir dir_;
};

// A copy of /bin/sleep named like a desktop shell, started with the given environment, so that
// /proc/<pid>/comm and /proc/<pid>/environ look like those of the user's desktop session.
class FakeDesktopShell {
 public:
  FakeDesktopShell(const TempDir& dir, const std::string& name, std::vector<std::string> env) {
    const auto program = dir / name;
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    pid_ = spawn(program.string(), {name, "300"}, std::move(env), dir / (name + ".out"), dir / (name + ".err"));
    // Ready once the kernel reports the new program's name.
    const std::string comm_path = "/proc/" + std::to_string(pid_) + "/comm";
    for (int i = 0; i < 500 && read_file(comm_path) != name + "\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(comm_path), name + "\n");
  }
  ~FakeDesktopShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_status(pid_);
    }
  }
  FakeDesktopShell(const FakeDesktopShell&) = delete;
  FakeDesktopShell& operator=(const FakeDesktopShell&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace td::entry::testing
