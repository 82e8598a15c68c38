#include "core/workspace/exec/machine_queries.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/text.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/code_server_probe.h"
#include "core/workspace/exec/output_decoding.h"
#include "core/workspace/exec/image_stamp.h"

namespace td::workspace {

namespace {

constexpr auto kRegisteredFresh = std::chrono::seconds(60);

using Seen = base::Guarded<std::optional<base::TimePoint>>;

Seen& seen() {
  // The program has one workspace machine, so one time it was last seen registered.
  static Seen s;
  return s;
}

using LxssCache = base::Guarded<std::optional<std::pair<std::string, std::string>>>;

LxssCache& lxss_cache() {
  // The program has one workspace machine, so one cached registry answer about it.
  static LxssCache c;
  return c;
}

using base::trim;

std::string without_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

}  // namespace

WslResult wsl_status() { return wsl_status_on(program_runner()); }

WslResult wsl_status_on(ManagementRunner& runner) { return runner.run_timeout({"--status"}, kRunWslLimit); }

bool wsl_is_alive() { return program_runner().run({"--status"}).has_value(); }

bool registered_cache_fresh() { return registered_cache_fresh_on(program_runner()); }

bool registered_cache_fresh_on(const ManagementRunner& runner) {
  std::lock_guard lk(seen().mutex);
  // Seen on the clock of the runner whose listing registered it.
  return seen().value && runner.clock().now() - *seen().value < kRegisteredFresh;
}

std::expected<bool, std::string> distro_registered() { return distro_registered_on(program_runner()); }

std::expected<bool, std::string> distro_registered_on(ManagementRunner& runner) {
  if (registered_cache_fresh_on(runner)) return true;
  auto answer = runner.run_timeout({"-l", "-q"}, kRunWslLimit);
  if (!answer) return std::unexpected(answer.error());
  bool registered = false;
  for (const auto& line : base::split_lines(*answer)) {
    if (trim(line) == kMachineName) registered = true;
  }
  std::lock_guard lk(seen().mutex);
  if (registered) {
    seen().value = runner.clock().now();
  } else {
    seen().value.reset();
  }
  return registered;
}

std::expected<bool, std::string> distro_registered_pub() { return distro_registered(); }

std::optional<bool> distro_listed_running() { return distro_listed_running_on(program_runner()); }

std::optional<bool> distro_listed_running_on(ManagementRunner& runner) {
  auto answer = runner.run_timeout({"-l", "-v"}, kRunWslLimit);
  if (!answer) return std::nullopt;
  for (const auto& line : base::split_lines(*answer)) {
    if (line.find(kMachineName) != std::string::npos) return line.find("Running") != std::string::npos;
  }
  return std::nullopt;
}

bool distro_listed_installing() { return distro_listed_installing_on(program_runner()); }

bool distro_listed_installing_on(ManagementRunner& runner) {
  auto answer = runner.run({"-l", "-v"});
  if (!answer) return false;
  return std::ranges::any_of(base::split_lines(*answer), [](std::string_view line) {
    return line.find(kMachineName) != std::string::npos && line.find("Installing") != std::string::npos;
  });
}

std::vector<std::string> other_running_distros() { return other_running_distros_on(program_runner()); }

std::vector<std::string> other_running_distros_on(ManagementRunner& runner) {
  std::vector<std::string> names;
  auto answer = runner.run({"-l", "-v"});
  if (!answer) return names;
  for (const auto& raw : base::split_lines(*answer)) {
    auto line = trim(raw);
    while (line.starts_with('*')) line.remove_prefix(1);
    line = trim(line);
    auto end = line.find_first_of(" \t\n\r\f\v");
    auto name = line.substr(0, end);
    if (name.empty() || name == kMachineName || name == "NAME") continue;
    if (line.find("Running") != std::string_view::npos) names.emplace_back(name);
  }
  return names;
}

std::optional<std::vector<std::string>> running_distros(std::chrono::milliseconds limit) {
  return running_distros_on(program_runner(), limit);
}

std::optional<std::vector<std::string>> running_distros_on(const ManagementRunner& runner,
                                                           std::chrono::milliseconds limit) {
  auto launch = runner.command();
  launch.argv.insert(launch.argv.end(), {"-l", "--running", "-q"});
  auto r = base::run(launch, limit);
  if (!r || r->timed_out) return std::nullopt;
  std::string out = without_nul(decode_wsl_stdout(r->out));
  std::string both = without_nul(out + "\n" + decode_wsl_stdout(r->err));
  both = base::to_lower(both);
  if (both.find("no running") != std::string::npos) return std::vector<std::string>{};
  if (r->exit_code != 0) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& line : base::split_lines(out)) {
    auto name = trim(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

SummarySources workspace_summary_sources() {
  return {.alive = [] { return code_server_alive(kHttpProbeLimit); },
          .installed = [] { return read_installed_version(); }};
}

nlohmann::json status_summary(const SummarySources& sources) { return status_summary_on(program_runner(), sources); }

nlohmann::json status_summary_on(ManagementRunner& runner, const SummarySources& sources) {
  bool registered = distro_registered_on(runner).value_or(false);
  uint16_t port = resolved_code_server_port();
  bool alive = false;
  if (registered) alive = sources.alive().value_or(false);
  // Reachable as the editor: the front on the port, and code-server behind it on its socket.
  bool reachable = loopback_port_accepts(port, std::chrono::seconds(2)) && code_server_socket_accepts(std::chrono::seconds(2));
  auto stamp = sources.installed();
  nlohmann::json summary = nlohmann::json::object();
  summary["code_server_alive"] = alive;
  summary["code_server_port"] = port;
  summary["distro"] = kMachineName;
  summary["host_reachable"] = reachable;
  summary["registered"] = registered;
  summary["tarball_version"] = stamp ? nlohmann::json(*stamp) : nlohmann::json(nullptr);
  return summary;
}

nlohmann::json status_summary() { return status_summary(workspace_summary_sources()); }

std::optional<std::pair<std::string, std::string>> lxss_guid_and_base() { return std::nullopt; }

void clear_lxss_cache() {
  std::lock_guard lk(lxss_cache().mutex);
  lxss_cache().value.reset();
}

void reset_machine_queries() {
  std::lock_guard lk(seen().mutex);
  seen().value.reset();
}

std::function<nlohmann::json()> workspace_summary() {
  return [] { return status_summary(); };
}

}  // namespace td::workspace
