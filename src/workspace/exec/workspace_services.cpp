#include "workspace/exec/workspace_services.h"

#include <mutex>

#include "workspace/editor/code_server_probe.h"
#include "workspace/editor/editor_exec.h"
#include "workspace/image/image_stamp.h"
#include "workspace/services/code_server_liveness.h"

namespace td::workspace {

namespace {

constexpr const char* kNotAvailable = "not available in this build";

struct Installed {
  std::mutex mutex;
  WorkspaceServices services = default_workspace_services();
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

WorkspaceServices default_workspace_services() {
  WorkspaceServices s;
  s.container_exec_r = [](const std::string& command, uint64_t limit_secs) {
    return container_exec_r(command, limit_secs);
  };
  s.code_server_http_alive = [] { return code_server_http_liveness() == HttpLiveness::alive; };
  s.code_server_alive = [] { return code_server_alive(); };
  s.refresh_distro_env = []() -> std::expected<uint32_t, std::string> {
    return std::unexpected(std::string("workspace environment re-stamp ") + kNotAvailable);
  };
  s.read_installed_version = [] { return read_installed_version(); };
  return s;
}

WorkspaceServices workspace_services() {
  std::lock_guard lk(installed().mutex);
  return installed().services;
}

void set_workspace_services(WorkspaceServices services) {
  std::lock_guard lk(installed().mutex);
  auto& cur = installed().services;
  if (services.container_exec_r) cur.container_exec_r = std::move(services.container_exec_r);
  if (services.code_server_http_alive) cur.code_server_http_alive = std::move(services.code_server_http_alive);
  if (services.code_server_alive) cur.code_server_alive = std::move(services.code_server_alive);
  if (services.refresh_distro_env) cur.refresh_distro_env = std::move(services.refresh_distro_env);
  if (services.read_installed_version) cur.read_installed_version = std::move(services.read_installed_version);
}

void reset_workspace_services() {
  std::lock_guard lk(installed().mutex);
  installed().services = default_workspace_services();
}

}  // namespace td::workspace
