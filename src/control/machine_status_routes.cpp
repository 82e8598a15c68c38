#include "control/machine_status_routes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/wslconfig.h"
#include "control/answers.h"
#include "core/health/health.h"
#include "net/cloexec_socket.h"
#include "net/loopback_judge.h"

namespace td::control::routes {
namespace {

using nlohmann::json;
using Awaitable = boost::asio::awaitable<DispatchResult>;
namespace asio = boost::asio;

constexpr std::string_view kMachine = "Velk-Workspace";

// The machine list as the WSL tool would print it: machinectl's answer in process, else the root
// helper's own "-l -v" (a helper that cannot run gives nothing).
std::string machine_listing() {
  if (auto listed = base::host::linux_status_answer({"-l", "-v"}, kMachine)) return *listed;
  base::ChildLaunch launch = base::host::wsl_std_command();
  launch.argv.insert(launch.argv.end(), {"-l", "-v"});
  auto ran = base::run(launch, std::chrono::seconds(60));
  return ran ? base::utf8_lossy(ran->out) : std::string();
}

asio::awaitable<bool> connect_once(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = net::open_cloexec(executor, asio::ip::tcp::v4());
  if (!socket) co_return false;
  boost::system::error_code error;
  co_await socket->async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                 asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return false;
  // Another account's listener on the editor's port does not make the editor reachable.
  co_return !co_await net::loopback_socket_distrust(*socket);
}

// Whether a TCP connection to the loopback port succeeds within the limit, to a listener of the
// desktop user's or the workspace's.
asio::awaitable<bool> port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  auto connected = co_await base::within(limit, connect_once(port));
  co_return connected.value_or(false);
}

std::optional<bool> boolean_member(const json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

MachineListing read_machine_listing(std::string_view listing) {
  MachineListing seen;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(start, end - start);
    if (line.find(kMachine) != std::string_view::npos) {
      seen.registered = true;
      if (line.find("Running") != std::string_view::npos) seen.running = true;
    }
    start = end + 1;
  }
  return seen;
}

Awaitable get_wsl_status(RouteCall&) {
  const std::string listing = co_await base::post_blocking("wsl-status", &machine_listing);
  const MachineListing seen = read_machine_listing(listing);
  const std::uint16_t port = base::PortConfig::load().code_server;
  const bool reachable = co_await port_accepts(port, std::chrono::seconds(2));
  co_return ok_json(
      {{"ok", true},
       {"distro", kMachine},
       {"registered", seen.registered},
       {"running", seen.running},
       {"code_server_port", port},
       {"host_reachable", reachable},
       {"_hints",
        {{"note",
          "Lightweight systemd-nspawn machine status (registered/running/host-reachable). For the deeper 'will the "
          "editor actually load' check (in-workspace process + listener), use /workspace/health."},
         {"related", {"/workspace/health", "/wsl/unregister", "/setup/run-all", "/setup/virgin-reset"}}}}});
}

Awaitable get_wsl_wedge(RouteCall&) {
  auto probe_job = [] { return health::wsl_plane_probe(8); };
  const auto probe = co_await base::post_blocking("wsl-wedge", probe_job);
  const std::uint32_t stuck = health::wsl_stuck_count();
  const health::WslRepairRecord repair = health::wsl_repair_record();
  json result = nullptr;
  if (repair.result) result = *repair.result;
  co_return ok_json(
      {{"ok", true},
       {"wedged", !probe.has_value()},
       {"probe", probe ? std::string("answering") : probe.error()},
       {"stuck_wsl_processes", stuck},
       {"repair_running", repair.running},
       {"repair_result", result},
       {"repair_log", repair.log},
       {"_hints",
        {{"note",
          "wedged=true means the workspace helper did not answer a status query in time. Restart the workspace (POST "
          "/container-restart); /wsl/wedge-repair is not available on Linux."},
         {"related", {"/wsl/wedge-repair", "/doctor"}}}}});
}

Awaitable post_wsl_wedge_repair(RouteCall&) {
  co_return ok_json({{"ok", false},
                     {"error", "not available on Linux"},
                     {"_hints",
                      {{"note", "If the workspace is stuck, restart it: POST /container-restart."},
                       {"related", {"/container-restart", "/wsl/wedge"}}}}});
}

Awaitable post_wsl_unregister(RouteCall&) {
  base::log("[control] REFUSED /wsl/unregister (deprecated headless destructive op)");
  co_return refused_json(
      "Refused: removing the workspace machine destroys the workspace (incl. /home/velk/project): it must be a "
      "UI-visible virgin reset. Use the Virgin Reset section in the Setup panel, or POST "
      "/setup/panel/run-virgin-reset.",
      "/setup/panel/run-virgin-reset");
}

Awaitable get_wsl_gui(RouteCall&) {
  const auto value = base::wslconfig_get_key("wsl2", "guiApplications");
  co_return ok_json({{"ok", true},
                     {"enabled", value && base::iequals(*value, "true")},
                     {"configured", value ? json(*value) : json(nullptr)},
                     {"_hints",
                      {{"note", "Not used on Linux: the workspace machine has no GUI-apps setting to change."},
                       {"related", {"/container-restart", "/wsl/status"}}}}});
}

Awaitable post_wsl_gui(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto enabled = boolean_member(*body, "enabled");
  if (!enabled) co_return ok_json({{"ok", false}, {"error", R"(body must be {"enabled": true|false})"}});
  const std::string value = *enabled ? "true" : "false";
  auto changed = base::wslconfig_set_key("wsl2", "guiApplications", value);
  if (!changed) co_return ok_json({{"ok", false}, {"error", changed.error()}});
  base::log("[wsl] guiApplications set to {} via /wsl/gui (changed={})", value, *changed);
  co_return ok_json({{"ok", true},
                     {"enabled", *enabled},
                     {"changed", *changed},
                     {"_hints",
                      {{"note", "Not used on Linux: this changes nothing for the workspace machine."},
                       {"related", {"/container-restart", "/wsl/gui"}}}}});
}

Awaitable get_wake_status(RouteCall&) {
  if (auto state = health::wake_state()) {
    co_return ok_json({{"ok", true},
                       {"wake", *state},
                       {"_hints",
                        {{"note",
                          "Wake-from-sleep detector + heal cascade state (wiki issue #22). The header indicator's "
                          "tooltip renders wake.log live."},
                         {"related", {"/wake/simulate", "/workspace/health"}}}}});
  }
  co_return ok_json({{"ok", true}, {"wake", nullptr}, {"note", "no wake events this session"}});
}

Awaitable post_wake_simulate(RouteCall&) {
  if (!health::wake_simulate("simulated")) {
    co_return ok_json(
        {{"ok", false}, {"error", "wake watcher not registered (not available on this build, or startup incomplete)"}});
  }
  co_return ok_json({{"ok", true}, {"note", "heal cascade triggered; poll GET /wake/status"}});
}

Awaitable post_wake_preview(RouteCall&) {
  if (!health::wake_preview()) {
    co_return ok_json(
        {{"ok", false}, {"error", "wake preview not registered (not available on this build, or startup incomplete)"}});
  }
  co_return ok_json({{"ok", true}, {"note", "preview sequence playing in the main window header (~8s)"}});
}

Awaitable post_wake_preview_hide(RouteCall&) {
  if (!health::wake_preview_hide()) co_return ok_json({{"ok", false}, {"error", "wake preview not registered"}});
  co_return ok_json({{"ok", true}});
}

// No wake watcher installs the hooks this body's members would reach, so each member is skipped and
// the answer is ok; only a body that cannot be read at all ends the request.
Awaitable post_wake_config(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json({{"ok", true}});
}

}  // namespace td::control::routes
