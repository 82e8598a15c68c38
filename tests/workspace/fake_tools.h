#pragma once

// Test surroundings for the workspace module: a private configuration folder and log file, a
// fake root helper (tests/fixtures/fake-workspace-helper) and a fake machinectl first on PATH.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/port_config.h"

namespace td::workspace::testing {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Lines that hold prefix, a decimal number, then suffix at their end (a count of seconds that
// depends on the machine's speed).
inline size_t count_lines_with_number(const std::string& text, const std::string& prefix, const std::string& suffix) {
  size_t n = 0;
  for (const auto& line : lines(text)) {
    auto at = line.find(prefix);
    if (at == std::string::npos || !line.ends_with(suffix)) continue;
    auto begin = at + prefix.size();
    if (begin + suffix.size() >= line.size()) continue;
    auto number = line.substr(begin, line.size() - suffix.size() - begin);
    if (number.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// Gone, or a zombie waiting for its reaper.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The process-wide port set names this code-server port while it lives; the set it found comes
// back after, so that the next test of the same process reads the port it started with.
class ScopedCodeServerPort {
 public:
  explicit ScopedCodeServerPort(std::uint16_t port) {
    base::PortConfig ports = before_;
    ports.code_server = port;
    base::set_runtime_ports(ports);
  }
  ~ScopedCodeServerPort() { base::set_runtime_ports(before_); }
  ScopedCodeServerPort(const ScopedCodeServerPort&) = delete;
  ScopedCodeServerPort& operator=(const ScopedCodeServerPort&) = delete;

 private:
  const base::PortConfig before_ = base::get_runtime_ports();
};

class WorkspaceEnv {
 public:
  WorkspaceEnv() {
    char tmpl[] = "/tmp/td-workspace-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(helper_dir());
    fs::create_directories(bin_dir());
    fs::create_directories(root_ / "appdata");
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper", helper_path());
    fs::create_symlink(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-machinectl", bin_dir() / "machinectl");
    env_.emplace_back(std::make_unique<ScopedEnv>("TESSAREN_WSL_HELPER", helper_path().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", (root_ / "appdata").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TD_LOG_PATH", log_path().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", bin_dir().string() + ":" + ::getenv("PATH")));
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_MACHINECTL_LOG", (root_ / "machinectl.log").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TD_TEST_WSL_FAIL", std::nullopt));
    machine_manager(false);
  }
  ~WorkspaceEnv() {
    env_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  fs::path helper_dir() const { return root_ / "helper"; }
  fs::path helper_path() const { return helper_dir() / "tessaren-workspace"; }
  fs::path bin_dir() const { return root_ / "bin"; }
  fs::path log_path() const { return root_ / "td.log"; }
  fs::path appdata() const { return root_ / "appdata" / "tessaren-desktop"; }

  // The bash the helper sources for its n-th call (0: every call without its own response).
  void respond(const std::string& script, int call = 0) {
    write_file(helper_dir() / (call ? "response." + std::to_string(call) : std::string("response")), script);
  }
  void capture_stdin() { write_file(helper_dir() / "capture-stdin", ""); }
  std::vector<std::string> helper_calls() const { return lines(read_file(helper_dir() / "calls.log")); }
  std::string helper_stdin(int call) const { return read_file(helper_dir() / ("stdin." + std::to_string(call))); }
  std::string log() const { return read_file(log_path()); }
  std::string machinectl_calls() const { return read_file(root_ / "machinectl.log"); }

  // With a machine manager, machinectl answers for the given machine; without one, it fails the
  // way it does on a host where systemd is not running the system, so the helper answers.
  void machine_manager(bool present, std::optional<std::string> image = std::nullopt,
                       std::optional<std::string> state = std::nullopt) {
    machinectl_env_.clear();
    machinectl_env_.emplace_back(
        std::make_unique<ScopedEnv>("FAKE_MACHINECTL_MODE", present ? std::nullopt : std::optional<std::string>("nobus")));
    machinectl_env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_MACHINE_IMAGE", image));
    machinectl_env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_MACHINE_STATE", state));
  }

 private:
  fs::path root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::vector<std::unique_ptr<ScopedEnv>> machinectl_env_;
};

}  // namespace td::workspace::testing
