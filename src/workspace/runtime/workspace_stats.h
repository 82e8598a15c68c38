#pragma once

// The workspace machine's statistics answer behind the runtime's get_stats: the state the
// workspace is in (booting, stopped by the user, not set up, unhealthy) or, for a healthy one,
// its CPU, memory, disk and out-of-memory figures with the host's own, the image, internet
// reachability and the host disk. Never an error: every outcome is an object with `ok`. Blocks
// (each wait bounded); run it where blocking is fine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/network/internet_probe.h"
#include "workspace/stats/host_disk.h"
#include "workspace/stats/linux_stats.h"

namespace td::workspace {

class DiskWatch;
class HealthWatch;

// The editor extension's statistics: the first of its ports that offers "stats" (cached for the
// reuse window) and that port's stats text.
class ExtensionStatsClient {
 public:
  struct Options {
    std::chrono::milliseconds port_probe_limit{1200};
    std::chrono::seconds port_reuse{30};
    std::chrono::milliseconds stats_limit{3000};
    std::vector<uint16_t> ports{8821, 8822, 8823, 8824, 8825};
  };
  explicit ExtensionStatsClient(base::Clock& clock);
  ExtensionStatsClient(base::Clock& clock, Options options);

  std::optional<uint16_t> port();
  std::optional<std::string> text(uint16_t port) const;

 private:
  base::Clock& clock_;
  Options options_;
  base::Guarded<std::optional<std::pair<uint16_t, base::TimePoint>>> port_cache_;
};

// The extension's statistics as the probe reads them.
struct ExtensionStats {
  std::function<std::optional<uint16_t>()> port;
  std::function<std::optional<std::string>(uint16_t port)> text;
};

// The answer itself: blocks (each wait bounded); run it where blocking is fine.
class WorkspaceStats {
 public:
  struct Boundaries {
    MachineListing listing;
    std::function<HttpLiveness()> http_liveness;
    ExtensionStats extension;
    std::function<std::optional<DiskSpace>()> host_disk;
    std::function<InternetVerdict()> internet;
    // The kernel's files of this computer.
    linux_stats::Sources sources;
    std::function<uint64_t(std::string_view machine)> disk_used_mb;
    DiskWatch& disk_watch;
    HealthWatch& health;
    // The clock of the answer's figures, in Unix seconds also the health watch's `now`.
    base::Clock& clock;
  };
  explicit WorkspaceStats(Boundaries boundaries);

  // The clock of its figures, for what stores the answer beside them.
  base::Clock& clock() const { return boundaries_.clock; }

  std::expected<nlohmann::json, std::string> answer();

 private:
  Boundaries boundaries_;
};

// The answer of this computer's workspace, with its own extension client, internet probe, disk
// watch, disk measure and health watch, each on `clock`, reading the machine through `listing`;
// code-server's liveness, the host disk and the commands inside the machine are the workspace's
// own (code_server_http_liveness() within the waits' limit, host_disk_free_total(),
// program_machine()), the health watch reads and nudges the management plane of `runner` and
// restarts code-server on `waits`.
std::shared_ptr<WorkspaceStats> make_workspace_stats(ManagementRunner& runner, const ServiceWaits& waits,
                                                     base::Clock& clock, MachineListing listing = {});

}  // namespace td::workspace
