#include "workspace/network/loopback_probe.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "workspace/editor/editor_exec.h"

namespace td::workspace {
namespace {

constexpr const char* kStopCommand = "systemctl stop td-loopback-probe 2>/dev/null; echo stopped";

nlohmann::json blocked_verdict() {
  return nlohmann::json{
      {"loopback_blocked", true},
      {"cause", "unknown_loopback_failure"},
      {"message",
       "This computer cannot reach the workspace's localhost port, so the AI sign-in callback cannot land. Restart the "
       "workspace from the Velk menu and retry, or sign in with the copy/paste code method."},
      {"_hints",
       {{"for_ai",
         "Do NOT open the authorize URL while loopback_blocked is true: the user would click Authorize and see success "
         "while nothing lands. Restart the workspace (POST /container-restart) and retry."}}},
  };
}

}  // namespace

std::string loopback_probe_start_command(std::uint16_t port) {
  // The listener serves a folder of its own that is made afresh and left empty, under /run where
  // only root writes, so nothing of the machine's files is ever served and no run leaves a folder
  // behind.
  return fmt::format(
      "systemctl stop td-loopback-probe 2>/dev/null; "
      "rm -rf /run/td-loopback-probe; mkdir -m 0755 /run/td-loopback-probe; "
      "systemd-run --unit=td-loopback-probe --collect python3 -m http.server {0} --bind 127.0.0.1 "
      "--directory /run/td-loopback-probe >/dev/null 2>&1; "
      // Until Python listens inside the machine (15 s at most): a fixed second was too short on a
      // busy computer, and the fetch then told the user their loopback was broken; 5 s were once too
      // short on a computer running a whole test suite beside it.
      "for i in $(seq 75); do (exec 3<>/dev/tcp/127.0.0.1/{0}) 2>/dev/null && break; sleep 0.2; done; "
      "echo up",
      port);
}

control::LoopbackPreflightResult run_loopback_probe(const LoopbackProbeOptions& options) {
  const auto as_root = options.as_root ? options.as_root : wsl_exec_root;
  // Whatever the start gives back, the fetch below is the proof.
  (void)as_root(loopback_probe_start_command(options.port));

  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/", options.port);
  request.protocols = "http";
  request.follow_redirects = false;
  // Any answer at all, whatever its status, proves the path. The start's wait for the listener is
  // not a promise that Python is serving (it gives up after its limit and says "up" anyway): on a
  // busy computer it binds later, and a refused connection then would tell the user their loopback
  // is broken. So a failed fetch is tried again until the fetch's own limit has passed.
  const auto deadline = std::chrono::steady_clock::now() + options.fetch_limit;
  bool reachable = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    request.timeout = left;
    request.connect_timeout = left;
    if (net::fetch(request)) {
      reachable = true;
      break;
    }
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
  }

  (void)as_root(kStopCommand);
  if (reachable) return {};
  return std::unexpected(blocked_verdict());
}

}  // namespace td::workspace
