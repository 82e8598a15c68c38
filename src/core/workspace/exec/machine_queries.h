#pragma once

// The questions the application keeps asking about its workspace machine. All but
// running_distros go through the management-command runner, which answers them in process from
// machinectl whenever it can. They block; errors become the answers documented here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/workspace/exec/management_command.h"

namespace td::workspace {

// Each question but wsl_is_alive has an _on form that asks through the runner it is handed; the
// plain form asks the program's (program_runner()). Two names, not one overloaded, for owners
// take the plain ones by name as their defaults.

// The runner's answer to "--status" (60 s).
WslResult wsl_status();
WslResult wsl_status_on(ManagementRunner& runner);
// Whether "--status" answered.
bool wsl_is_alive();

// Whether the machine is registered; a yes is remembered for 60 s, a no is never remembered.
std::expected<bool, std::string> distro_registered();
std::expected<bool, std::string> distro_registered_on(ManagementRunner& runner);
std::expected<bool, std::string> distro_registered_pub();
// Whether a yes is remembered, on `runner`'s clock.
bool registered_cache_fresh();
bool registered_cache_fresh_on(const ManagementRunner& runner);

// Whether the machine is listed as running; none when the list failed or does not name it.
std::optional<bool> distro_listed_running();
std::optional<bool> distro_listed_running_on(ManagementRunner& runner);
// The registration and the listing as the statistics probe and the deep verification read them:
// the workspace's own unless a test hands its own answers.
struct MachineListing {
  std::function<std::expected<bool, std::string>()> registered = distro_registered;
  std::function<std::optional<bool>()> listed_running = distro_listed_running;
};

// Whether the machine is listed as being installed (never on this host).
bool distro_listed_installing();
bool distro_listed_installing_on(ManagementRunner& runner);
// Running machines other than ours (empty on error).
std::vector<std::string> other_running_distros();
std::vector<std::string> other_running_distros_on(ManagementRunner& runner);
// The helper's list of running machines, asked directly (no lock, no gate, no in-process answer);
// none on time-out, failure to start or a failed run.
std::optional<std::vector<std::string>> running_distros(std::chrono::milliseconds limit = std::chrono::seconds(30));
std::optional<std::vector<std::string>> running_distros_on(const ManagementRunner& runner,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(30));

// What the summary reads besides the listing: whether code-server runs inside the machine and the
// installed image's tag.
struct SummarySources {
  std::function<std::expected<bool, std::string>()> alive;
  std::function<std::optional<std::string>()> installed;
};
// The workspace's own: code_server_alive() within the services' production limit and
// read_installed_version().
SummarySources workspace_summary_sources();

// The set-up cascade's one-object summary: code_server_alive, code_server_port, distro,
// host_reachable, registered, tarball_version.
nlohmann::json status_summary(const SummarySources& sources);
// The same with the registration asked through `runner`.
nlohmann::json status_summary_on(ManagementRunner& runner, const SummarySources& sources);
// The same from the workspace's own sources.
nlohmann::json status_summary();

// status_summary() as a callee (made where the summary's type is complete).
std::function<nlohmann::json()> workspace_summary();

// The questions set-up asks of the machine: the workspace's own (distro_registered_pub,
// distro_listed_running, status_summary) unless a test hands its own answers.
struct MachineQueries {
  std::function<std::expected<bool, std::string>()> registered = distro_registered_pub;
  std::function<std::optional<bool>()> listed_running = distro_listed_running;
  std::function<nlohmann::json()> summary = workspace_summary();
};

// The identity cache the workspace reset clears (nothing fills it on this host).
std::optional<std::pair<std::string, std::string>> lxss_guid_and_base();
void clear_lxss_cache();

// Forgets the registration cache (tests).
void reset_machine_queries();

}  // namespace td::workspace
