#include "workspace/runtime/runtime_services.h"

#include <chrono>
#include <mutex>

#include "base/log.h"
#include "workspace/runtime/runtime_exec.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/code_server_service.h"
#include "workspace/services/host_alias.h"
#include "workspace/services/host_disk.h"
#include "workspace/services/lean_workspace.h"
#include "workspace/services/write_check.h"

namespace td::workspace {

namespace {

constexpr const char* kNotAvailable = "not available in this build";

std::string missing(std::string_view what) { return std::string(what) + " " + kNotAvailable; }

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
  s.exec_in_distro = [](const std::vector<std::string>& args) { return exec_in_distro(args); };
  s.dexec_root = [](const std::string& command) { return dexec_root(command); };
  s.start_code_server = [] { return start_code_server(); };
  s.ensure_api_key_persistence = [](const std::optional<std::string>& key) { return ensure_api_key_persistence(key); };
  s.workspace_stats = []() -> std::expected<nlohmann::json, std::string> {
    return std::unexpected(missing("workspace statistics"));
  };
  s.init_host_internal_alias = [] { return init_host_internal_alias(); };
  s.ensure_lean_workspace = [] { ensure_lean_workspace(); };
  s.heal_io_wedge = [](const std::function<void(const std::string&)>& line) { return heal_io_wedge(line); };
  // Without the health checks nobody can be asked for consent: nothing is recorded and no
  // approval is ever given, so an older image keeps booting as it is.
  s.set_pending_migration = [](const std::string&, const std::string&) {};
  s.clear_pending_migration = [] {};
  s.take_migration_approval = [] { return false; };
  s.host_disk_free_total = [] { return host_disk_free_total(); };
  // Telemetry is a report, not an answer: without a sender the events go nowhere.
  s.telemetry = [](const TelemetryEvent&) {};
  return s;
}

RuntimeServices runtime_services() {
  std::lock_guard lk(installed().mutex);
  return installed().services;
}

void set_runtime_services(RuntimeServices services) {
  std::lock_guard lk(installed().mutex);
  auto& cur = installed().services;
  keep_or_take(cur.exec_in_distro, services.exec_in_distro);
  keep_or_take(cur.dexec_root, services.dexec_root);
  keep_or_take(cur.start_code_server, services.start_code_server);
  keep_or_take(cur.ensure_api_key_persistence, services.ensure_api_key_persistence);
  keep_or_take(cur.workspace_stats, services.workspace_stats);
  keep_or_take(cur.init_host_internal_alias, services.init_host_internal_alias);
  keep_or_take(cur.ensure_lean_workspace, services.ensure_lean_workspace);
  keep_or_take(cur.heal_io_wedge, services.heal_io_wedge);
  keep_or_take(cur.set_pending_migration, services.set_pending_migration);
  keep_or_take(cur.clear_pending_migration, services.clear_pending_migration);
  keep_or_take(cur.take_migration_approval, services.take_migration_approval);
  keep_or_take(cur.host_disk_free_total, services.host_disk_free_total);
  keep_or_take(cur.telemetry, services.telemetry);
}

void reset_runtime_services() {
  std::lock_guard lk(installed().mutex);
  installed().services = default_runtime_services();
}

}  // namespace td::workspace
