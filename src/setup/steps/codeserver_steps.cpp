// wait-codeserver (code-server accepts TCP on its port and its listener proves to be code-server)
// and os-baseline (the workspace has xz).

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "base/port_config.h"
#include "setup/steps/setup_steps.h"
#include "base/text.h"
#include "net/loopback_judge.h"
#include "setup/cascade/step_log.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/scripts.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/service_signature.h"

namespace td::setup {

// The text is scripts/os_baseline.sh.
const char* const kOsBaselineCommand = os_baseline_script().data();

namespace {

// Whether anything accepts a TCP connection on 127.0.0.1:<port>, trying each resolved address in
// turn. The connection is closed at once: only the accept matters here. Who accepted is judged by
// the signature check that follows (it names another account that holds the port).
bool tcp_accepts(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (const addrinfo* at = found; at && !connected; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

}  // namespace

StepResult wait_codeserver(const SetupSteps& steps, const shell::AppHandle& app) {
  WslStepLog log("wait-codeserver", app, steps.clock());
  const std::uint16_t port = base::get_runtime_ports().code_server;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log.log(fmt::format("Waiting for code-server on TCP {} (timeout 120s)...", address));

  const BringUpOptions& timing = steps.options().bring_up;
  const workspace::ServiceSignature& signature = steps.services().signature;
  bool accepted_noted = false;
  std::string last_reason;
  for (int poll = 0; poll < timing.codeserver_polls; ++poll) {
    if (tcp_accepts(port)) {
      if (!accepted_noted) {
        log.log(fmt::format("  ✓ code-server accepted TCP after {}s", 2 * poll));
        accepted_noted = true;
      }
      const auto signed_as = signature.check("code-server", port, "/healthz", {"alive", "expired"});
      // Another account's program on either loopback family of the port (on [::1] beside the
      // editor, too): every "localhost" page would reach it. No retry can cure that: the set-up
      // halts at once on the screen of a held editor port, naming the holder.
      if (auto foreign = net::distrusted_listener(port)) {
        if (!signed_as) log.log(fmt::format("  … {}", signed_as.error()));
        log.log(fmt::format("  ✗ port-held-windows: Port {} is held by {}, another account's program: Tessaren's "
                            "editor cannot use it. Stop that program, then run setup again.",
                            port, *foreign));
        return std::unexpected(StepFailure(log.finish(), StepFailure::Code::held_port));
      }
      if (signed_as) {
        log.log("  ✓ signature check: the listener is code-server (/healthz)");
        return log.finish();
      }
      if (signed_as.error() != last_reason) {
        log.log(fmt::format("  … {}", signed_as.error()));
        last_reason = signed_as.error();
      }
    }
    steps.pause(timing.codeserver_poll_pause);
    if ((poll + 1) % 5 == 0) log.log(fmt::format("  … still waiting, {}s / 120s", (poll + 1) * 2));
  }
  if (!last_reason.empty()) {
    log.log(fmt::format("  ✗ code-server did not pass the signature check within 120s; last reason: {}", last_reason));
  } else {
    log.log("  ✗ code-server never accepted within 120s");
  }
  return std::unexpected(log.finish());
}

StepResult os_baseline(const SetupSteps& steps, const shell::AppHandle& app) {
  WslStepLog log("os-baseline", app, steps.clock());
  log.log("Checking the OS baseline the toolchain needs...");
  std::string found = "unknown";
  if (const auto out = steps.exec().dexec(kOsBaselineCommand)) found = std::string(base::trim(*out));
  log.log(fmt::format("  xz-utils (packages that unpack .tar.xz runtimes need it): {}", found));
  return log.finish();
}

}  // namespace td::setup
