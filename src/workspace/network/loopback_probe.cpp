#include "workspace/network/loopback_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/network/scripts.h"

namespace td::workspace {
namespace {

constexpr const char* kStopCommand = "systemctl stop td-loopback-probe 2>/dev/null; echo stopped";
// Starts of the listener, each on a port found free just before, when Python could not bind.
constexpr int kProbeStarts = 3;

// The start's wait ended because the unit did (its output is trimmed: the line may come first).
bool said_exited(std::string_view said) {
  return said.starts_with("exited after ") || said.find("\nexited after ") != std::string_view::npos;
}

// A port no socket on 127.0.0.1 holds now, as the kernel hands out for port 0.
std::optional<std::uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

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
  // The port is the script's one argument (bash: the wait opens /dev/tcp).
  return fmt::format("set -- {}\n{}", port, scripts::loopback_probe());
}

bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

control::LoopbackPreflightResult run_loopback_probe(base::Clock& clock, const LoopbackProbeOptions& options) {
  const auto as_root = options.as_root ? options.as_root : wsl_exec_root;
  // The machine shares this computer's network, so a port free here is free inside it.
  std::uint16_t port = options.port.value_or(kLoopbackProbePort);
  if (!options.port && !loopback_port_free(port)) {
    const std::uint16_t held = port;
    port = free_loopback_port().value_or(held);
    base::log("[net] loopback probe: port {} is taken on this computer; probing on {}", held, port);
  }
  // Whatever the start gives back, the fetch below is the proof; what it said goes to the log, as
  // it tells a listener that bound late from one that never could.
  for (int start = 1;; ++start) {
    const auto said = as_root(loopback_probe_start_command(port));
    const std::string told = said ? std::string(base::trim(*said)) : "failed: " + said.error();
    base::log("[net] loopback probe start on :{}: {}", port, base::utf8_prefix(told, 600));
    // Python could not bind a port that was free a moment ago: another program took it in between.
    if (options.port || start == kProbeStarts || !said || !said_exited(*said)) break;
    const auto next = free_loopback_port();
    if (!next) break;
    port = *next;
  }

  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/", port);
  request.protocols = "http";
  request.follow_redirects = false;
  // Any answer at all, whatever its status, proves the path. The start's wait for the listener is
  // not a promise that Python is serving (it gives up after its limit): on a busy computer it binds
  // later, and a refused connection then would tell the user their loopback is broken. So a failed
  // fetch is tried again until the fetch's own limit has passed.
  const auto deadline = clock.now() + options.fetch_limit;
  bool reachable = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= std::chrono::milliseconds::zero()) break;
    request.timeout = left;
    request.connect_timeout = left;
    if (net::fetch(request)) {
      reachable = true;
      break;
    }
    (void)clock.block_for(std::min(left, std::chrono::milliseconds(100)));
  }

  (void)as_root(kStopCommand);
  if (reachable) return {};
  base::log("[net] loopback probe: no answer from 127.0.0.1:{} within {} ms", port, options.fetch_limit.count());
  return std::unexpected(blocked_verdict());
}

}  // namespace td::workspace
