#include "workspace/runtime/runtime_services.h"

#include <mutex>

#include "base/log.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/code_server_service.h"
#include "workspace/services/host_alias.h"
#include "workspace/services/lean_workspace.h"
#include "workspace/services/write_check.h"

namespace td::workspace {

namespace {

struct Installed {
  std::mutex mutex;
  RuntimeServices services = default_runtime_services();
};

Installed& installed() {
  static Installed i;
  return i;
}

template <class F>
void keep_or_take(F& current, F& offered) {
  if (offered) current = std::move(offered);
}

}  // namespace

std::string_view runtime_kind_text(RuntimeKind kind) {
  return kind == RuntimeKind::WslDistro ? "WslDistro" : "NspawnHost";
}

nlohmann::ordered_json to_json(const ContainerStatus& s) {
  auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["runtime_available"] = s.runtime_available;
  j["workspace_installed"] = s.workspace_installed;
  j["container_exists"] = s.container_exists;
  j["container_running"] = s.container_running;
  j["container_id"] = text(s.container_id);
  j["error"] = text(s.error);
  return j;
}

RuntimeServices default_runtime_services() {
  RuntimeServices s;
  s.start_code_server = [] { return start_code_server(); };
  s.ensure_api_key_persistence = [](const std::optional<std::string>& key) { return ensure_api_key_persistence(key); };
  s.init_host_internal_alias = [] { return init_host_internal_alias(); };
  s.ensure_lean_workspace = [] { ensure_lean_workspace(); };
  s.heal_io_wedge = [](const std::function<void(const std::string&)>& line) { return heal_io_wedge(line); };
  return s;
}

RuntimeServices runtime_services() {
  std::lock_guard lk(installed().mutex);
  return installed().services;
}

void set_runtime_services(RuntimeServices services) {
  std::lock_guard lk(installed().mutex);
  auto& cur = installed().services;
  keep_or_take(cur.start_code_server, services.start_code_server);
  keep_or_take(cur.ensure_api_key_persistence, services.ensure_api_key_persistence);
  keep_or_take(cur.init_host_internal_alias, services.init_host_internal_alias);
  keep_or_take(cur.ensure_lean_workspace, services.ensure_lean_workspace);
  keep_or_take(cur.heal_io_wedge, services.heal_io_wedge);
}

void reset_runtime_services() {
  std::lock_guard lk(installed().mutex);
  installed().services = default_runtime_services();
}

}  // namespace td::workspace
