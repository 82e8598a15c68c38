/*
 * Keeps one process-wide table of replaceable service functions behind a mutex. Readers get a copy
 * and call its functions after the lock is released, so a slow probe does not block an install,
 * and a later install does not change a copy already taken.
 */
#include "workspace/exec/workspace_services.h"

#include <mutex>

#include "workspace/editor/code_server_probe.h"
#include "workspace/services/code_server_liveness.h"

namespace td::workspace {

namespace {

struct Installed {
  std::mutex mutex;
  WorkspaceServices services = default_workspace_services();
};

// Built on first use with the defaults already in place, so no caller sees an empty table.
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

WorkspaceServices default_workspace_services() {
  WorkspaceServices s;
  // Any result other than alive, whatever the reason, counts as false.
  s.code_server_http_alive = [] { return code_server_http_liveness() == HttpLiveness::alive; };
  s.code_server_alive = [] { return code_server_alive(); };
  return s;
}

WorkspaceServices workspace_services() {
  std::lock_guard lk(installed().mutex);
  return installed().services;
}

void set_workspace_services(WorkspaceServices services) {
  std::lock_guard lk(installed().mutex);
  auto& cur = installed().services;
  // Members are replaced one by one, so a caller can install a single function and leave the other
  // as it was.
  if (services.code_server_http_alive) cur.code_server_http_alive = std::move(services.code_server_http_alive);
  if (services.code_server_alive) cur.code_server_alive = std::move(services.code_server_alive);
}

void reset_workspace_services() {
  std::lock_guard lk(installed().mutex);
  installed().services = default_workspace_services();
}

}  // namespace td::workspace
