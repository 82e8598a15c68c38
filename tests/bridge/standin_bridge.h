#pragma once

// The stand-in bridge app (tests/standins/velk-bridge/velk_bridge_standin.py) run by a test, with
// the requests it received.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "shell/temp_dir.h"

namespace td::bridge::testing {

// Only connects over IPv4 loopback and closes again without sending a byte, so it tells that
// something listens on the port, not what it is.
inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls about every 20 ms until the condition holds or the limit passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still tests once.
  return condition();
}

// Ends the processes a test started from under its own folder (an installed bridge app it could
// not shut down when an expectation failed half-way).
inline std::vector<pid_t> processes_under(const std::filesystem::path& root) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_error;
    // The link fails for entries without an exe, for processes that have just ended and for those
    // this user may not inspect; all of these are skipped. The digits test drops names such as
    // "self".
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    const std::string name = entry.path().filename().string();
    if (link_error || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The added slash keeps a sibling out: with root /tmp/a, /tmp/a/app matches and /tmp/ab/app
    // does not.
    if (exe.string().starts_with(root.string() + "/")) found.push_back(std::stoi(name));
  }
  return found;
}
// Kills without a grace period, then waits up to 10 s until no process shows an executable under
// the root.
inline void end_processes_under(const std::filesystem::path& root) {
  for (const pid_t pid : processes_under(root)) ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!processes_under(root).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class StandInBridge {
 public:
  struct Options {
    std::uint16_t port = 24680;
    std::string user{};  // empty: this process's
    std::string fault{};
    bool puppeteer = false;
    std::string service{};
    std::string resolve_answer{};  // empty: {"ok": true}
    bool refuse_caption = false;
    std::string version{};        // empty: the stand-in's own
    std::string instance{};       // the instanceId of /health; empty: none
    std::string update_status{};  // what GET /update/status answers; empty: nothing staged
    std::string apply_to{};       // POST /update/apply restarts the app as this version
    std::string enter_answer{};   // what POST /embedded/enter answers; empty: {"ok": true}
    std::vector<std::string> extra_args{};  // further options of the stand-in, as they stand
    std::vector<std::string> run_under{};   // a command the stand-in runs under (unshare ...)
  };

  explicit StandInBridge(Options options) : port_(options.port) {
    log_ = dir_.path() / "requests.jsonl";
    { std::ofstream(log_.string()); }
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(log_, std::filesystem::perms::all);
    std::vector<std::string> argv{"python3", TD_SOURCE_DIR "/tests/standins/velk-bridge/velk_bridge_standin.py",
                                  "--port", std::to_string(options.port), "--log", log_.string()};
    if (!options.user.empty()) argv.insert(argv.end(), {"--user", options.user});
    if (!options.fault.empty()) argv.insert(argv.end(), {"--fault", options.fault});
    if (!options.service.empty()) argv.insert(argv.end(), {"--service", options.service});
    if (options.puppeteer) argv.push_back("--puppeteer");
    state_ = dir_.path() / "permission-state.json";
    argv.insert(argv.end(), {"--state-file", state_.string()});
    if (!options.resolve_answer.empty()) argv.insert(argv.end(), {"--resolve-answer", options.resolve_answer});
    if (options.refuse_caption) argv.push_back("--refuse-caption");
    if (!options.version.empty()) argv.insert(argv.end(), {"--version", options.version});
    if (!options.instance.empty()) argv.insert(argv.end(), {"--instance", options.instance});
    if (!options.update_status.empty()) argv.insert(argv.end(), {"--update-status", options.update_status});
    if (!options.apply_to.empty()) argv.insert(argv.end(), {"--apply-to", options.apply_to});
    if (!options.enter_answer.empty()) argv.insert(argv.end(), {"--enter-answer", options.enter_answer});
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    // Put in front last, so the wrapper leads the whole command: unshare --mount ... python3 ...
    // --port 24680.
    argv.insert(argv.begin(), options.run_under.begin(), options.run_under.end());
    base::ChildLaunch launch{.argv = argv};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    launch.kill_grace = std::chrono::milliseconds(200);
    auto child = base::Child::spawn(launch);
    if (child) child_.emplace(std::move(*child));
    // Stays false when the spawn failed, without waiting, or when nothing accepts on the port
    // within 10 s.
    listening_ = child_ && eventually([this] { return accepts(port_); });
  }

  bool listening() const { return listening_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  std::uint16_t port() const { return port_; }

  // Every request so far, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions: a malformed line becomes a discarded JSON value in the list.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  // The verbs sent to /command, in order.
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) {
      if (request.value("path", "") == "/command" && request["body"].is_object()) {
        out.push_back(request["body"].value("command", ""));
      }
    }
    return out;
  }
  // What GET /permission/state answers from now on (written whole, then renamed into place).
  void set_permission_state(const nlohmann::json& state) {
    const auto next = dir_.path() / "permission-state.json.next";
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before the rename.
    std::ofstream(next.string()) << state.dump();
    std::filesystem::permissions(next, std::filesystem::perms::all);
    std::filesystem::rename(next, state_);
  }
  // Waits up to the limit for the child to end; false as well when it never started.
  bool exited(std::chrono::milliseconds limit) { return child_ && child_->wait_exit(limit).has_value(); }

 private:
  // Declared before child_ and so destroyed after it: the folder object outlives the child that
  // writes there.
  testing_support::TempDir dir_;
  std::filesystem::path log_;
  std::filesystem::path state_;
  std::uint16_t port_;
  std::optional<base::Child> child_;
  bool listening_ = false;
};

}  // namespace td::bridge::testing
