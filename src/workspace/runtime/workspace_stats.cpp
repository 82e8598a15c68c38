#include "workspace/runtime/workspace_stats.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/runtime/health_watch.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/network/wiki_service.h"
#include "workspace/stats/disk_watch.h"
#include "workspace/stats/installer_scan.h"
#include "workspace/stats/stats_text.h"

namespace td::workspace {
namespace {

using nlohmann::json;

std::optional<json> get_json(uint16_t port, const std::string& path, std::chrono::milliseconds limit,
                             bool need_2xx) {
  ExtensionExchange exchange;
  exchange.port = port;
  exchange.path = path;
  exchange.total_limit = limit;
  exchange.head_limit = limit;
  const auto peers = extension_settings().get()->peers;
  const auto answer = extension_exchange(*peers, exchange);
  if (!answer) return std::nullopt;
  if (need_2xx && (answer->status < 200 || answer->status > 299)) return std::nullopt;
  auto body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

bool offers_stats(const json& health) {
  if (!health.is_object()) return false;
  const auto ok = health.find("ok");
  if (ok == health.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  const auto detached = health.find("detached");
  if (detached != health.end() && detached->is_boolean() && detached->get<bool>()) return false;
  const auto verbs = health.find("verbs");
  if (verbs == health.end() || !verbs->is_array()) return false;
  for (const auto& verb : *verbs) {
    if (verb.is_string() && verb.get<std::string>() == "stats") return true;
  }
  return false;
}

std::string image_tag(bool arm64) { return arm64 ? "v32-arm64-test" : "v31-full"; }

json base_answer() { return json{{"runtime", "nspawn_host"}}; }

}  // namespace

ExtensionStatsClient::ExtensionStatsClient(base::Clock& clock) : ExtensionStatsClient(clock, Options{}) {}

ExtensionStatsClient::ExtensionStatsClient(base::Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)) {}

std::optional<uint16_t> ExtensionStatsClient::port() {
  {
    std::lock_guard lock(port_cache_.mutex);
    auto& cached = port_cache_.value;
    if (cached && clock_.now() - cached->second < options_.port_reuse) return cached->first;
  }
  for (const uint16_t port : options_.ports) {
    const auto health = get_json(port, "/health", options_.port_probe_limit, false);
    if (!health || !offers_stats(*health)) continue;
    std::lock_guard lock(port_cache_.mutex);
    port_cache_.value = std::pair{port, clock_.now()};
    return port;
  }
  return std::nullopt;
}

std::optional<std::string> ExtensionStatsClient::text(uint16_t port) const {
  const auto answer = get_json(port, "/stats", options_.stats_limit, true);
  if (!answer) return std::nullopt;
  return stats_text_from_extension(*answer);
}

WorkspaceStats::WorkspaceStats(Boundaries boundaries) : boundaries_(std::move(boundaries)) {}

std::expected<json, std::string> WorkspaceStats::answer() {
  const auto* listing = &boundaries_.listing;
  if (distro_boot_in_progress()) {
    auto answer = base_answer();
    answer["ok"] = false;
    answer["no_container"] = false;
    answer["booting"] = true;
    return answer;
  }
  if (user_stopped()) {
    if (listing->listed_running() != true) {
      auto answer = base_answer();
      answer["ok"] = false;
      answer["stopped"] = true;
      answer["user_stopped"] = true;
      answer["error"] = "workspace stopped by user";
      return answer;
    }
    set_user_stopped(false);
    base::log("[machine] user-stopped workspace is Running again, something outside TD started it (relay exec / "
              "terminal). Clearing the latch; resuming honest reporting.");
  }
  if (auto registered = listing->registered(); !registered || !*registered) {
    boundaries_.health.clear_unhealthy_logged();
    auto answer = base_answer();
    answer["ok"] = false;
    answer["no_container"] = true;
    answer["error"] = "workspace not set up";
    return answer;
  }
  const auto http = boundaries_.http_liveness();
  const uint64_t now = boundaries_.clock.unix_ms() / 1000;
  const auto* extension = &boundaries_.extension;
  std::string text;
  if (auto port = extension->port()) text = extension->text(*port).value_or("");
  if (auto healthy = boundaries_.health.code_server_health(http, text, now); !healthy) return healthy.error().answer();

  const auto read = read_stats_text(text);
  auto figures = figures_from_text(text, read, now);
  const linux_stats::Sources& sources = boundaries_.sources;
  if (figures.cores == 0) {
    figures.cores = sources.cores ? sources.cores() : linux_stats::available_cores();
    if (figures.cores == 0) figures.cores = 1;
  }
  uint64_t oom_kills = read.oom_kills;
  std::string victim = read.oom_victim;
  uint64_t victim_kb = read.oom_victim_rss_kb;
  const std::string machine{kMachineName};
  if (auto cg = linux_stats::workspace(machine, figures.cores, sources)) {
    figures.mem_usage_mb = cg->mem_usage_mb;
    figures.mem_limit_mb = cg->mem_limit_mb;
    figures.mem_percent = cg->mem_limit_mb == 0 ? 0.0
                                                : static_cast<double>(cg->mem_usage_mb) * 100.0 /
                                                      static_cast<double>(cg->mem_limit_mb);
    if (cg->cpu_percent) figures.cpu_percent = std::round(*cg->cpu_percent * 10.0) / 10.0;
    oom_kills = cg->oom_kills;
    if (oom_kills == 0) {
      victim.clear();
      victim_kb = 0;
    }
    figures.source = "cgroup";
    figures.stats_unknown = false;
  }
  const uint64_t disk_mb = boundaries_.disk_used_mb(machine);
  const auto app = linux_stats::app_tree(sources);
  const uint64_t mem_total_kb = linux_stats::meminfo_kb("MemTotal:", sources);
  const auto disk = boundaries_.host_disk();
  if (disk) boundaries_.disk_watch.low_disk_notice(disk->free / 1048576, disk->mount);
  const auto internet = boundaries_.internet();

  const std::string tag = image_tag(host_is_arm64());
  json answer = base_answer();
  answer["ok"] = true;
  answer["container_name"] = machine;
  answer["container_id"] = machine;
  answer["image"] = base::host::image_label(machine);
  answer["image_note"] =
      fmt::format("The Velk workspace image ({}), run as a systemd-nspawn machine on this computer.", tag);
  answer["image_version"] = tag;
  answer["cpu_percent"] = figures.cpu_percent;
  answer["cpu_cores"] = figures.cores;
  answer["mem_usage_mb"] = figures.mem_usage_mb;
  answer["mem_limit_mb"] = figures.mem_limit_mb;
  answer["mem_percent"] = figures.mem_percent;
  answer["disk_usage_mb"] = disk_mb;
  answer["disk_total_mb"] = 0;
  answer["stats_unknown"] = figures.stats_unknown;
  answer["stats_source"] = figures.source;
  answer["oom_kills"] = oom_kills;
  answer["oom_victim"] = victim;
  answer["oom_victim_rss_kb"] = victim_kb;
  boundaries_.health.add_workspace_state(answer);
  if (app) {
    answer["app"] = {{"cpu_percent", app->cpu_percent},
                     {"mem_usage_mb", app->mem_usage_mb},
                     {"processes", app->processes}};
  } else {
    answer["app"] = nullptr;
  }
  answer["workspace_host_mem_mb"] =
      app && app->workspace_host_mem_mb != 0 ? json(app->workspace_host_mem_mb) : json(nullptr);
  answer["gpu_percent"] = nullptr;
  answer["gpu_adapter"] = nullptr;
  answer["gpu_adapters"] = nullptr;
  answer["machine_mem_total_mb"] = mem_total_kb / 1024;
  answer["machine_mem_avail_mb"] = linux_stats::meminfo_kb("MemAvailable:", sources) / 1024;
  const auto machine_cpu = linux_stats::machine_cpu_percent(sources);
  answer["machine_cpu_percent"] = machine_cpu ? json(*machine_cpu) : json(nullptr);
  answer["internet_reachable"] = internet.reachable ? json(*internet.reachable) : json(nullptr);
  answer["internet_note"] = internet.note;
  if (disk) {
    json host{{"free_mb", disk->free / 1048576}, {"total_mb", disk->total / 1048576}, {"drive", disk->mount}};
    const auto watch = boundaries_.disk_watch.json();
    if (watch.is_object()) {
      for (const auto& [key, value] : watch.items()) host[key] = value;
    }
    answer["host_disk"] = std::move(host);
  } else {
    answer["host_disk"] = nullptr;
  }
  return answer;
}

namespace {

// The real parts behind one answer, kept together for as long as the answer's owner lives.
struct RealStatsParts {
  RealStatsParts(ManagementRunner& runner, const ServiceWaits& waits, base::Clock& clock, MachineListing listing)
      : extension(clock),
        internet({.work_user_exec =
                      [](const std::string& script, std::stop_token stop) {
                        return program_machine().work_user_exec(script, std::move(stop));
                      },
                  .host_reaches = host_reaches_wiki,
                  .clock = clock}),
        disk_watch({.installer = [] { return installer_running(); },
                    .run_long = [](const std::string& command,
                                   uint64_t limit_secs) { return program_machine().dexec_long(command, limit_secs); },
                    .clock = clock}),
        disk_use({.run_du = linux_stats::du_in_machine, .clock = clock}),
        health({.plane = management_plane(runner),
                .exec_in_distro =
                    [](const Args& args, std::stop_token stop) {
                      return program_machine().exec_in_distro(args, std::move(stop));
                    },
                .start_code_server = [&runner, &waits] { return start_code_server(runner, waits); }}),
        stats({.listing = std::move(listing),
               .http_liveness = [&waits] { return code_server_http_liveness(waits.options().http_probe_limit); },
               .extension = {.port = [this] { return extension.port(); },
                             .text = [this](uint16_t port) { return extension.text(port); }},
               .host_disk = host_disk_free_total,
               .internet = [this] { return internet.verdict(); },
               .sources = {.now = [&clock] { return clock.now(); }},
               .disk_used_mb = [this](std::string_view machine) { return disk_use.workspace_mb(machine); },
               .disk_watch = disk_watch,
               .health = health,
               .clock = clock}) {}

  ExtensionStatsClient extension;
  InternetProbe internet;
  DiskWatch disk_watch;
  linux_stats::DiskUse disk_use;
  HealthWatch health;
  WorkspaceStats stats;
};

}  // namespace

std::shared_ptr<WorkspaceStats> make_workspace_stats(ManagementRunner& runner, const ServiceWaits& waits,
                                                     base::Clock& clock, MachineListing listing) {
  auto parts = std::make_shared<RealStatsParts>(runner, waits, clock, std::move(listing));
  return std::shared_ptr<WorkspaceStats>(parts, &parts->stats);
}

}  // namespace td::workspace
