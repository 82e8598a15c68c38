#include "setup/launch/identity_check.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/route_trust.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

using json = nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view kTag = "[machine-startup]";

template <class Fn>
auto on_pool(std::string name, Fn fn) {
  return base::post_blocking(std::move(name), std::move(fn));
}

// What the exec route of the port reports as the machine's identity, trimmed; none when it gave
// no usable answer (no answer, not 2xx, no JSON object, no stdout text). Asked through the
// extension client, so that a listener outside the workspace machine is sent nothing.
std::optional<std::string> routed_identity(const workspace::ExtensionPeers& peers, std::uint16_t port,
                                           std::chrono::milliseconds limit) {
  const json request = {{"command", kIdentityCommand}, {"timeoutSec", 8}};
  workspace::ExtensionExchange exchange{
      .method = "POST", .port = port, .path = "/exec", .json_body = request.dump(), .total_limit = limit};
  const auto answer = workspace::extension_exchange(peers, exchange);
  if (!answer) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  const json body = json::parse(answer->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto out = body.find("stdout");
  if (out == body.end() || !out->is_string()) return std::nullopt;
  return std::string(base::trim(out->get_ref<const std::string&>()));
}

asio::awaitable<void> resync_environment(const shell::AppHandle& app, const IdentityTiming& timing,
                                         const workspace::CodeServerLiveness& liveness,
                                         const workspace::EnvironmentRefresh& environment, base::Clock& clock) {
  const auto refresh = std::make_shared<const workspace::EnvironmentRefresh>(environment);
  auto refresh_call = [refresh]() -> std::pair<std::uint16_t, std::expected<std::uint32_t, std::string>> {
    const base::PortConfig ports = base::PortConfig::load();
    return {ports.proxy, refresh->refresh(ports)};
  };
  const auto refreshed = co_await on_pool("identity-env-refresh", refresh_call);
  if (!refreshed.second) {
    base::log("{} distro env re-sync failed: {}", kTag, refreshed.second.error());
    co_return;
  }
  base::log("{} re-synced {} env to live proxy :{} ({}/3 vars in ~/.bashrc)", kTag, "workspace", refreshed.first,
            *refreshed.second);
  auto restarted_call = [refresh] { return refresh->take_dropin_restart(); };
  if (!co_await on_pool("identity-dropin", restarted_call)) co_return;
  bool alive = false;
  auto alive_call = [alive = liveness.alive] { return alive().value_or(false); };
  for (std::uint32_t check = 0; check < timing.alive_checks && !alive; ++check) {
    co_await clock.sleep_for(timing.alive_pause);
    alive = co_await on_pool("identity-alive", alive_call);
  }
  base::log("{} code-server env drop-in changed + service restarted: reloading the editor pane so the workbench takes "
            "the new env (code-server alive={})",
            kTag, alive);
  if (app) app->emit("reload-vscode-iframe", json::object());
}

asio::awaitable<void> check_identity(const shell::AppHandle& app, const IdentityTiming& timing,
                                     const workspace::MachineExec& exec, const workspace::ExtensionPeers& peers) {
  // Not the editor route: on a held port it would ask the other machine, and the two answers would
  // always agree.
  auto own_call = [exec] {
    const auto read = exec.velk_direct(kIdentityCommand);
    return read ? std::string(base::trim(*read)) : std::string();
  };
  const std::string own = co_await on_pool("identity-own", own_call);
  if (own.empty()) {
    base::log("{} workspace identity: no /etc/velk-distro-id in this image, so the identity check is unavailable",
              kTag);
    co_return;
  }
  base::log("{} workspace identity: {}", kTag, own);

  auto port_call = [] { return workspace::velk_vscode_port(); };
  const std::uint16_t port = co_await on_pool("identity-port", port_call);
  auto routed_call = [&peers, port, limit = timing.exec_limit] { return routed_identity(peers, port, limit); };
  const std::optional<std::string> routed = co_await on_pool("identity-routed", routed_call);
  if (!routed) {
    base::log("{} workspace identity check skipped (/exec on port {} did not answer)", kTag, port);
    co_return;
  }
  // The kernel already placed the listener inside our machine (the client sends nothing
  // otherwise); an empty answer names no other machine.
  if (routed->empty() || *routed == own) {
    workspace::confirm_exec_route(port);
    base::log("{} workspace identity check OK: :8821 is served by our workspace machine", kTag);
    co_return;
  }
  base::log("{} ⚠ PORT SQUAT: :8821 is served by a DIFFERENT distro (port-routed id '{}' != our distro's '{}'). "
            "Another WSL distro holds the port in the shared mirrored namespace — find it with `wsl -l -v` and "
            "stop/unregister it.",
            kTag, *routed, own);
  // Commands sent to that port would run in the other machine: from here on every caller goes
  // through the root helper into ours.
  workspace::distrust_exec_route(port);
  if (app) {
    app->emit("td-toast",
              {{"type", "warning"},
               {"message", fmt::format("Another workspace machine answers on the editor's port :{}. Tessaren sends its "
                                       "workspace commands through its own helper for the rest of this run.",
                                       port)}});
  }
}

}  // namespace

asio::awaitable<void> check_workspace_identity(shell::AppHandle app, IdentityTiming timing, IdentityReach reach,
                                               base::Clock& clock) {
  auto quiet_call = [quiet = reach.quiet_wait] { return quiet(); };
  co_await on_pool("identity-quiet-window", quiet_call);

  // Never restart code-server under an editor the cascade is building.
  auto cascade_call = [] { return base::cascade_active(); };
  if (co_await on_pool("identity-cascade", cascade_call)) {
    std::uint32_t waited = 0;
    while (waited < timing.cascade_limit_secs) {
      co_await clock.sleep_for(timing.cascade_pause);
      waited += timing.cascade_step_secs;
      if (!co_await on_pool("identity-cascade", cascade_call)) break;
    }
    base::log("{} env re-sync waited {}s for setup to finish (no code-server restart under a fresh editor)", kTag,
              waited);
  }

  auto registered_call = [registered = reach.queries.registered] { return registered(); };
  const auto registered = co_await on_pool("identity-registered", registered_call);
  if (!registered || !*registered) co_return;

  co_await resync_environment(app, timing, reach.liveness, reach.environment, clock);
  co_await check_identity(app, timing, reach.exec, *reach.peers);
}

}  // namespace td::setup
