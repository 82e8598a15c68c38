#include "core/workspace/exec/code_server_liveness.h"

#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

HttpLiveness code_server_http_liveness_on(uint16_t port, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/healthz", port);
  request.timeout = limit;
  request.connect_timeout = limit;
  request.follow_redirects = false;
  // Only the head counts: the body is read and dropped as it arrives.
  request.on_body = [](std::string_view) { return true; };
  // Another account's listener on the editor's port is not the editor, whatever it answers: the
  // connection is refused before a byte, which counts as not alive.
  request.check_connection = net::loopback_distrust;
  // The front answers for an editor that is not there (code-server down, its socket gone): that
  // is code-server not alive, as a refused connection was before the front.
  bool absent = false;
  request.on_head = [&absent](const net::ResponseHead& head) {
    absent = head.headers.contains(kEditorAbsentHeader);
    return true;
  };
  const auto answer = net::exchange(request);
  if (absent) return HttpLiveness::not_alive;
  if (answer || answer.error().head_received) return HttpLiveness::alive;
  if (answer.error().kind == net::HttpFailure::Kind::refused) return HttpLiveness::not_alive;
  return HttpLiveness::inconclusive;
}

HttpLiveness code_server_http_liveness(std::chrono::milliseconds limit) {
  return code_server_http_liveness_on(resolved_code_server_port(), limit);
}

std::expected<bool, std::string> code_server_alive(std::chrono::milliseconds http_limit) {
  return code_server_alive_on(program_runner(), http_limit);
}

std::expected<bool, std::string> code_server_alive_on(ManagementRunner& runner, std::chrono::milliseconds http_limit) {
  if (distro_boot_in_progress()) return false;
  switch (code_server_http_liveness(http_limit)) {
    case HttpLiveness::alive:
      return true;
    case HttpLiveness::not_alive:
      return false;
    case HttpLiveness::inconclusive:
      break;
  }
  if (runner.wedged()) {
    return std::unexpected(std::string("code-server liveness unknown (HTTP inconclusive, wsl management plane wedged)"));
  }
  auto r = exec_in_distro_on(runner, {"bash", "-lc", "pgrep -f 'code-server' >/dev/null && echo YES || echo NO"});
  if (!r) return std::unexpected(r.error());
  return base::trim(*r) == "YES";
}

bool code_server_alive_pub(std::chrono::milliseconds http_limit) { return code_server_alive(http_limit).value_or(false); }

}  // namespace td::workspace
