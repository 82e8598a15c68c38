#include "workspace/exec/workspace_services.h"

#include <mutex>

#include "workspace/editor/code_server_probe.h"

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
  s.code_server_http_alive = [] { return code_server_http_alive(); };
  s.code_server_alive = []() -> std::expected<bool, std::string> {
    return std::unexpected(std::string("code-server liveness ") + kNotAvailable);
  };
  return s;
}

WorkspaceServices workspace_services() {
  std::lock_guard lk(installed().mutex);
  return installed().services;
}

void set_workspace_services(WorkspaceServices services) {
  std::lock_guard lk(installed().mutex);
  auto& cur = installed().services;
  if (services.code_server_http_alive) cur.code_server_http_alive = std::move(services.code_server_http_alive);
  if (services.code_server_alive) cur.code_server_alive = std::move(services.code_server_alive);
}

void reset_workspace_services() {
  std::lock_guard lk(installed().mutex);
  installed().services = default_workspace_services();
}

}  // namespace td::workspace
