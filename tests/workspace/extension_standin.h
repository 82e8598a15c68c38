#pragma once

// The stand-in editor extension (tests/standins/editor-extension) run on a loopback port, and a
// fixture that points the extension client at stand-ins, a private configuration folder and the
// fake root helper.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/port_config.h"
#include "workspace/exec/exec_gates.h"
#include "workspace/editor/extension_http.h"
#include "workspace/editor/extension_ports.h"
#include "workspace/editor/extension_settings.h"
#include "workspace/fake_tools.h"
#include "workspace/exec/management_command.h"
#include "workspace/services/code_server_liveness.h"

namespace td::workspace::testing {

using namespace std::chrono_literals;

// A loopback port nothing listens on (bound once, then released).
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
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

struct StandInOptions {
  uint16_t port = 0;  // 0: any free port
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
    std::vector<std::string> argv{"python3",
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
                                  options.extension_name};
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
    if (!eventually([&] { return !read_file(dir_ / "ready").empty(); }, 90s)) {
      throw std::runtime_error("stand-in not ready");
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
    auto answer = extension_exchange(x);
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
  }

  void stop() { child_.reset(); }

 private:
  fs::path dir_;
  std::unique_ptr<base::Child> child_;
  uint16_t port_ = 0;
};

// A private configuration folder, the fake root helper, fresh client state and short waits.
class ExtensionClientTest : public ::testing::Test {
 protected:
  // Before a derived fixture's members put their stand-ins in.
  ExtensionClientTest() { code_server_liveness().reset(); }
  void SetUp() override {
    reset_exec_gates();
    reset_runner_state();
    reset_extension_client();
    settings_ = ExtensionSettings{};
    RunnerTiming timing;
    timing.kill_grace = 200ms;
    runner_timing().install(timing);
    base::PortConfig ports;
    ports.code_server = free_port();  // closed: no start-up wait
    base::set_runtime_ports(ports);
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
    reset_runner_state();
    base::set_runtime_ports(base::PortConfig::defaults());
  }

  void apply() { extension_settings().install(settings_); }

  // A stand-in on candidate n (0-based).
  StandIn& start_on(size_t n, StandInOptions options = {}) {
    options.port = settings_.candidates.at(n);
    return start(std::move(options));
  }
  StandIn& start(StandInOptions options = {}) {
    auto dir = env_.root() / ("standin-" + std::to_string(standins_.size()));
    standins_.push_back(std::make_unique<StandIn>(dir, std::move(options)));
    return *standins_.back();
  }

  WorkspaceEnv env_;
  ExtensionSettings settings_;
  std::vector<std::unique_ptr<StandIn>> standins_;
};

}  // namespace td::workspace::testing
