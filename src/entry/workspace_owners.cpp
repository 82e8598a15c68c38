#include "entry/workspace_owners.h"

#include "base/clock.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/code_server/live_settings.h"
#include "workspace/routes/command_routes.h"

namespace td::entry {

namespace {

// code-server's answer over HTTP within the services' probe limit.
std::function<workspace::HttpLiveness()> http_liveness(const workspace::ServiceWaits& waits) {
  return [&waits] {
    return workspace::code_server_http_liveness_on(workspace::resolved_code_server_port(),
                                                   waits.options().http_probe_limit);
  };
}

}  // namespace

// Made with new and never destroyed: a request's coroutine, a pool thread or a launch task may
// still be in one while the process ends.
WorkspaceOwners& workspace_owners() {
  // The program has one set of workspace owners, made on first use.
  static WorkspaceOwners& owners = []() -> WorkspaceOwners& {
    auto& extension_peers = *new workspace::ExtensionPeers();
    const auto& service_waits = *new workspace::ServiceWaits({.clock = base::system_clock()});
    // The runner is the program's one, which the exec functions every module calls run on too:
    // its module makes it with the same boundaries (code-server's answer within the services'
    // production probe limit).
    auto& runner = workspace::program_runner();
    auto launch_quiet = std::make_shared<workspace::LaunchQuietWindow>(workspace::LaunchQuietWindow::Boundaries{
        .http_liveness = http_liveness(service_waits),
        .clock = base::system_clock(),
        .booted = [&runner] { return runner.boot_at(); },
    });
    return *new WorkspaceOwners{.extension_peers = extension_peers,
                                .service_waits = service_waits,
                                .runner = runner,
                                .launch_quiet = std::move(launch_quiet)};
  }();
  return owners;
}

std::shared_ptr<const workspace::ExtensionPeers> shared_extension_peers() {
  return {std::shared_ptr<const workspace::ExtensionPeers>(), &workspace_owners().extension_peers};
}

void install_workspace_owners() {
  WorkspaceOwners& owners = workspace_owners();
  // The program has one owner of the workspace command routes, bound once; never freed.
  auto push = [&peers = owners.extension_peers](control::SharedApp app, nlohmann::json report, nlohmann::json asked) {
    return workspace::push_vscode_settings_live(peers, std::move(app), std::move(report), std::move(asked));
  };
  static auto& command_routes =
      *new workspace::WorkspaceCommandRoutes({.push = std::move(push), .clock = base::system_clock()});
  workspace::install_command_routes(command_routes);
}

}  // namespace td::entry
