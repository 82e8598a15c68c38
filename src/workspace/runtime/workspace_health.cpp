#include "workspace/runtime/workspace_health.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "net/loopback_listen.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {
namespace {

// The machine listing: from machinectl in process, else the helper's answer within 5 s.
std::optional<std::string> status_listing() {
  if (auto answer = base::host::linux_status_answer({"-l", "-v"}, kMachineName)) return answer;
  base::ChildLaunch launch = base::host::wsl_std_command();
  launch.argv.insert(launch.argv.end(), {"-l", "-v"});
  launch.stderr_mode = base::OutputMode::discard;
  auto result = base::run(launch, std::chrono::seconds(5));
  if (!result || result->timed_out) return std::nullopt;
  return decode_wsl(result->out);
}

}  // namespace

nlohmann::json stopped_health_record() {
  return nlohmann::json{{"code_server_alive_in_distro", false},
                        {"distro", kMachineName},
                        {"distro_running", false},
                        {"editor_will_load", false},
                        {"narrative",
                         "Workspace is stopped by the user. Start it from the Velk menu (or POST /container-start)."},
                        {"ok", false},
                        {"user_stopped", true}};
}

nlohmann::json health_record(const HealthFacts& facts) {
  const std::uint16_t port = facts.code_server_port;
  std::string narrative;
  nlohmann::json next;
  if (!facts.wsl_answering) {
    narrative =
        "The workspace helper is not answering (a status query got no reply in 5 s), so the workspace cannot run. "
        "Restarting code-server or reloading the editor will not help.";
    next = "Restart the workspace (POST /container-restart); if that does not help, restart Tessaren.";
  } else if (!facts.distro_registered) {
    narrative = fmt::format(
        "Workspace machine '{}' is NOT present, setup has not built it (or it was virgin-reset). The VS Code pane will "
        "show 'Starting AI Environment'.",
        kMachineName);
    next = "Run the setup cascade: POST /setup/run-all (or the Setup panel).";
  } else if (facts.host_reachable) {
    narrative = fmt::format(
        "Workspace healthy: code-server is serving on :{} and reachable from the Linux host, the VS Code pane will "
        "load. (in-workspace proc_alive={}, listening_probe={})",
        port, facts.code_server_alive, facts.code_server_listening);
  } else if (facts.code_server_alive) {
    narrative = fmt::format(
        "code-server is alive inside '{}' but the Linux host CANNOT reach 127.0.0.1:{}: code-server hasn't finished "
        "binding, or it is bound somewhere else. Editor pane will hang.",
        kMachineName, port);
    next = "Restart TD (re-ensures + rebinds code-server on launch), or POST /setup/run-all to repair.";
  } else {
    narrative = fmt::format(
        "Workspace machine '{}' is present but code-server is DOWN (proc_alive=false). It runs as a TD-owned child, "
        "so a TD restart can orphan it. Editor pane shows 'Starting AI Environment'.",
        kMachineName);
    next =
        "Restart TD (re-ensures code-server on launch), or POST /setup/run-all, the resume reality-check re-runs "
        "ensure-workspace when the editor isn't reachable.";
  }
  return nlohmann::json{{"_next", next},
                        {"code_server_alive_in_distro", facts.code_server_alive},
                        {"code_server_listening_in_distro", facts.code_server_listening},
                        {"code_server_port", port},
                        {"distro", kMachineName},
                        {"distro_registered", facts.distro_registered},
                        {"distro_running", facts.distro_running},
                        {"editor_front", facts.editor_front},
                        {"editor_will_load", facts.host_reachable && facts.editor_front},
                        {"host_reachable", facts.host_reachable},
                        {"narrative", narrative},
                        {"ok", true},
                        {"runtime", "nspawn"},
                        {"wsl_answering", facts.wsl_answering}};
}

nlohmann::json workspace_health_blocking(const ManagementRunner& runner) {
  HealthFacts facts;
  facts.code_server_port = base::PortConfig::load().code_server;
  if (user_stopped()) return stopped_health_record();
  const auto listing = status_listing();
  facts.wsl_answering = listing.has_value();
  std::size_t start = 0;
  const std::string text = listing.value_or("");
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.find(kMachineName) != std::string_view::npos) {
      facts.distro_registered = true;
      if (line.find("Running") != std::string_view::npos) facts.distro_running = true;
    }
    start = end + 1;
  }
  // Held (when granted) until the record is built, so that other probes keep off meanwhile.
  const std::optional<DistroProbeSlot> slot =
      facts.distro_registered && !distro_boot_in_progress()
          ? distro_probe_slot("code-server probe", runner.unix_secs())
          : std::nullopt;
  if (facts.distro_registered) {
    facts.code_server_alive = linux_workspace_has_process("code-server");
    facts.code_server_listening = code_server_socket_accepts(std::chrono::milliseconds(500));
  }
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/healthz", facts.code_server_port);
  request.timeout = std::chrono::seconds(3);
  request.connect_timeout = std::chrono::seconds(3);
  request.follow_redirects = false;
  request.check_connection = net::loopback_distrust;
  const auto answer = net::fetch(request);
  facts.host_reachable = answer && answer->status >= 200 && answer->status <= 399;
  facts.editor_front = net::own_loopback_name("localhost", facts.code_server_port);
  return health_record(facts);
}

boost::asio::awaitable<nlohmann::json> workspace_health_json(const ManagementRunner& runner) {
  auto job = [&runner] { return workspace_health_blocking(runner); };
  co_return co_await base::post_blocking("workspace-health", std::move(job));
}


}  // namespace td::workspace
